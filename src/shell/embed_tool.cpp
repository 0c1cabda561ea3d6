// velto-embed: the build-time tool that carries files into the program as generated C++.
//   velto-embed table OUT.cpp FUNCTION DIR   every file below DIR as a brotli stream, in a table
//                                            `EmbeddedFileTable velto::shell::FUNCTION()`
//   velto-embed bytes OUT.cpp FUNCTION FILE  one file's plain bytes as
//                                            `std::span<const std::uint8_t> velto::shell::FUNCTION()`
// A page of the table also carries the hashes of its inline <style> blocks, which the content
// security policy admits; a page with an inline script fails the build, since the policy blocks it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return static_cast<bool>(in) || in.eof();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string compress(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The body of every element `tag` in the page, and whether one of them has no src attribute.
struct InlineBlocks {
  std::vector<std::string> bodies;
  bool any_without_src = false;
};

InlineBlocks inline_blocks(const std::string& html, const std::string& tag) {
  InlineBlocks found;
  const std::string low = lower(html);
  const std::string open = "<" + tag;
  const std::string close = "</" + tag;
  size_t at = 0;
  while ((at = low.find(open, at)) != std::string::npos) {
    const size_t after = at + open.size();
    if (after >= low.size() || !(std::isspace(static_cast<unsigned char>(low[after])) || low[after] == '>')) {
      at = after;
      continue;
    }
    const size_t tag_end = low.find('>', after);
    const size_t end = tag_end == std::string::npos ? std::string::npos : low.find(close, tag_end);
    if (end == std::string::npos) break;
    const std::string attributes = low.substr(after, tag_end - after);
    const std::string body = html.substr(tag_end + 1, end - tag_end - 1);
    if (attributes.find("src=") == std::string::npos) {
      found.any_without_src = true;
      found.bodies.push_back(body);
    }
    at = end + close.size();
  }
  return found;
}

// The text as the body of a C++ string literal.
std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out;
}

void write_array(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(16) constexpr std::uint8_t " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n";
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
  }
  if (bytes.empty()) out << "0";
  out << "};\n";
}

bool write_output(const fs::path& out_path, const std::string& text) {
  const fs::path temp = out_path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  std::error_code error;
  fs::rename(temp, out_path, error);
  return !error;
}

int table(const fs::path& out_path, const std::string& function, const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (error || files.empty()) {
    std::cerr << "velto-embed: no files in " << dir << (error ? ": " + error.message() : "") << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::ostringstream arrays;
  std::ostringstream entries;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string plain;
    if (!read_file(files[i], plain)) {
      std::cerr << "velto-embed: cannot read " << files[i] << "\n";
      return 1;
    }
    const std::string key = "/" + fs::relative(files[i], dir).generic_string();
    std::string hashes;
    if (key.ends_with(".html")) {
      if (inline_blocks(plain, "script").any_without_src) {
        std::cerr << "velto-embed: " << key
                  << " has an inline script, which the content security policy blocks; load it from a file\n";
        return 1;
      }
      for (const auto& body : inline_blocks(plain, "style").bodies) {
        hashes += (hashes.empty() ? "" : " ") + sha256_source(body);
      }
    }
    const std::string packed = compress(plain);
    if (packed.empty() && !plain.empty()) {
      std::cerr << "velto-embed: cannot compress " << files[i] << "\n";
      return 1;
    }
    const std::string name = "kFile" + std::to_string(i);
    write_array(arrays, name, packed);
    entries << "    {\"" << literal(key) << "\", {" << name << ", " << packed.size() << "}, \"" << hashes << "\"},\n";
  }

  std::ostringstream out;
  out << "// Generated by velto-embed from the folder " << dir.filename().generic_string() << "; do not edit.\n"
      << "#include \"shell/embedded_files.hpp\"\n\nnamespace {\n"
      << arrays.str() << "constexpr velto::shell::EmbeddedFile kFiles[] = {\n"
      << entries.str() << "};\n}  // namespace\n\nnamespace velto::shell {\nEmbeddedFileTable " << function
      << "();\nEmbeddedFileTable " << function << "() { return kFiles; }\n}  // namespace velto::shell\n";
  return write_output(out_path, out.str()) ? 0 : 1;
}

int bytes(const fs::path& out_path, const std::string& function, const fs::path& file) {
  std::string plain;
  if (!read_file(file, plain)) {
    std::cerr << "velto-embed: cannot read " << file << "\n";
    return 1;
  }
  std::ostringstream out;
  out << "// Generated by velto-embed from " << file.filename().generic_string() << "; do not edit.\n"
      << "#include <cstdint>\n#include <span>\n\nnamespace {\n";
  write_array(out, "kBytes", plain);
  out << "}  // namespace\n\nnamespace velto::shell {\nstd::span<const std::uint8_t> " << function
      << "();\nstd::span<const std::uint8_t> " << function << "() { return {kBytes, " << plain.size()
      << "}; }\n}  // namespace velto::shell\n";
  return write_output(out_path, out.str()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || sodium_init() < 0) {
    std::cerr << "usage: velto-embed table|bytes OUT.cpp FUNCTION DIR|FILE\n";
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "table") return table(argv[2], argv[3], argv[4]);
  if (mode == "bytes") return bytes(argv[2], argv[3], argv[4]);
  std::cerr << "velto-embed: unknown mode " << mode << "\n";
  return 2;
}
