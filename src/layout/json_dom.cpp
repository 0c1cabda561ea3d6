/*
 * Parses JSON text through nlohmann's SAX interface into an ordered value where a repeated key
 * stays as a second member. The parser calls the builder's handlers in text order: scalars go
 * through place(), containers are also pushed on a stack until their end call, and key() opens the
 * slot that the next value fills. The caller then takes the root, or the stored parser message
 * when parsing stopped.
 */
#include "layout/json_dom.hpp"

#include <vector>

namespace velto::layout::detail {
namespace {

// Builds the value like nlohmann's own DOM parser, except that object members are appended, so a
// repeated key stays a second member.
class DuplicateKeepingBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return place(Json(value)) != nullptr; }
  bool number_integer(number_integer_t value) { return place(Json(value)) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return place(Json(value)) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return place(Json(value)) != nullptr; }
  bool string(string_t& value) { return place(Json(value)) != nullptr; }
  bool binary(binary_t& value) { return place(Json::binary(value)) != nullptr; }
  bool start_object(std::size_t) {
    stack_.push_back(place(Json::object()));
    return true;
  }
  bool key(string_t& key) {
    // ordered_map's own emplace looks the key up and keeps the first entry, so the append goes to
    // its vector base. {"a":1,"a":2} gives two members.
    auto& members = static_cast<Json::object_t::Container&>(stack_.back()->get_ref<Json::object_t&>());
    members.emplace_back(key, Json());
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Stores the value as the root, an array element or the member opened by key(), and returns its
  // address. Pointers on the stack stay valid because a parent's container grows again only after
  // the nested value has ended.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      auto& elements = parent->get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  Json root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  std::string error_;
};

}  // namespace

Result<Json> parse_keeping_duplicates(std::string_view text) {
  // nlohmann's lexer would skip a leading byte-order mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte-order mark");
  DuplicateKeepingBuilder builder;
  bool parsed = false;
  try {
    // The final argument asks for strict parsing: text after the value, as in "{} x", is an error.
    parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!parsed) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return builder.take();
}

}  // namespace velto::layout::detail
