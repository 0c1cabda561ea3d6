// Two velto test builds, a server and a client, each in its own namespace of one lab with its own
// folders and display, paired through their pages alone: the server's page adds the client by its
// address and discovery port, the client's page shows the code, the server's page takes a wrong
// one and then the right one; the client's window says at once that the wrong one was refused. The
// pair secret reaches neither page. And a user's typos up to the client's lockout: the server's
// dialog never counts tries, the client's window counts them and tells the lockout.
// And a client that unpairs itself on its page: the server's page says so and why, and no edge of the
// server leads to it any more. And the paired server's ends: each clean quit reads offline on the
// client's header at once, and the end of its session bus is no quit.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "discovery/local_address.hpp"
#include "discovery/local_peer.hpp"
#include "discovery/ports.hpp"
#include "layout/json.hpp"
#include "platform/secret_protector.hpp"
#include "support/lan_peer_json.hpp"
#include "support/machine_layout.hpp"
#include "support/netns.hpp"
#include "support/private_bus.hpp"
#include "support/skip.hpp"
#include "support/spoofing_sender.hpp"
#include "support/temp_dir.hpp"
#include "support/velto_process.hpp"
#include "support/x11_clients.hpp"
#include "support/xtest_connection.hpp"
#include "support/xvfb.hpp"
#include "window/webdriver.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kServer = 0;
constexpr int kClient = 1;

// What each page is asked to keep: every event and every command answer it receives.
constexpr const char* kRecorder = R"(
  window.__received = window.__received || [];
  if (!window.__recording) {
    window.__recording = true;
    window.addEventListener('velto:event', e => window.__received.push(JSON.stringify(e.detail ?? null)));
    try {
      // Held from the window: WebKit may otherwise collect the handler's script object, wrapper and
      // all, and hand the page a fresh one that records nothing.
      const handler = window.__recordedHandler = window.webkit.messageHandlers.velto;
      const post = handler.postMessage.bind(handler);
      handler.postMessage = message => post(message).then(answer => {
        window.__received.push(JSON.stringify(answer ?? null));
        return answer;
      });
    } catch (e) {}
  }
)";

// An object's text member, or "" when it has none.
std::string text_of(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ref<const std::string&>() : std::string();
}

// Everything the page holds or was handed: state, events, answers, storage and its document.
std::string everything_seen(Page& page) {
  const json state = page.app_state();
  const json rest = page.run(
      "return JSON.stringify({received: window.__received || [], storage: Object.assign({}, localStorage), "
      "html: document.documentElement.outerHTML});");
  return state.dump() + (rest.is_string() ? rest.get<std::string>() : rest.dump());
}

class PairingPages : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/openbox", "/usr/bin/WebKitWebDriver"}) {
      if (!std::filesystem::exists(tool)) VELTO_SKIP_WITHOUT_FIXTURE(tool << " is not installed");
    }
    std::string why_not;
    lab_ = NetnsLab::create(hosts(), &why_not);
    if (!lab_) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
    for (int member = 0; member < 2; ++member) {  // a display of its own for each of the two
      auto& x = displays_.emplace_back(std::make_unique<Xvfb>(1920, 1080));
      ASSERT_TRUE(x->running());
      openboxes_.push_back(std::make_unique<Child>(std::vector<std::string>{"openbox"}, x->display(), "", ""));
    }
  }

  // The lab's namespaces: the server's, the client's and any others (another host of the LAN).
  virtual int hosts() const { return 2; }

  // velto-testing with its window under WebDriver automation, its layout.json written before it
  // starts: the machine role and one local screen, named by its address, and the page's language; a
  // client receives input, as choosing its role on the page makes it.
  std::unique_ptr<VeltoProcess> start(int member, const std::string& role, const std::string& language) {
    const auto file = scratch_.path() / (role + "-layout.json");
    auto machine = machine_layout(role, lab_->address(member));
    machine.language = language;
    if (role == "client") machine.inputMode = "receive";
    std::ofstream(file) << layout::serialize_layout_state(machine).value();
    // Each in a UTS namespace of its own with a host name of its own, as two machines have: the
    // lab's namespaces share this machine's.
    const std::string script =
        "mkdir -p \"$XDG_CONFIG_HOME/com.qorin.velto\" && cp \"$1\" \"$XDG_CONFIG_HOME/com.qorin.velto/layout.json\" "
        "&& exec unshare --uts /bin/sh -c 'hostname \"$1\" && exec env WEBKIT_INSPECTOR_SERVER=127.0.0.1:9222 "
        "NO_AT_BRIDGE=1 \"$0\" --automation' \"$2\" \"$3\"";
    auto velto = std::make_unique<VeltoProcess>(*lab_, member, "/bin/sh", displays_[static_cast<std::size_t>(member)]->display(),
                                                std::vector<std::string>{"-c", script, "sh", file.string(),
                                                                         VELTO_TESTING, "velto-" + role});
    drivers_.push_back(lab_->spawn(member, {"/usr/bin/WebKitWebDriver", "--port=4444", "--target=127.0.0.1:9222"},
                                   {"HOME=" + velto->home().string()}));
    return velto;
  }

  // Both programs started with their windows shown, and a recording page session for each; the
  // server's page in Chinese, the client's in the language given.
  void open_pages(const std::string& client_language = "cn") {
    server_ = start(kServer, "server", "cn");
    client_ = start(kClient, "client", client_language);
    ASSERT_TRUE(server_->wait_for_log("main window shown", 90s)) << read_file_bytes(server_->log_file());
    ASSERT_TRUE(client_->wait_for_log("main window shown", 90s)) << read_file_bytes(client_->log_file());
    server_page_ = std::make_unique<Page>(*lab_, kServer);
    client_page_ = std::make_unique<Page>(*lab_, kClient);
    ASSERT_TRUE(server_page_->open()) << "the server's WebDriver gave no session";
    ASSERT_TRUE(client_page_->open()) << "the client's WebDriver gave no session";
    for (Page* page : {server_page_.get(), client_page_.get()}) {
      ASSERT_FALSE(page->wait_for("document.querySelector('.tab-bar .tab')").is_null()) << "the page never drew";
      // A script the driver fails to run under load is tried again: a page whose recorder never ran
      // would pass the secret checks below without having recorded anything.
      bool recording = false;
      for (int attempt = 0; attempt < 20 && !recording; ++attempt) {
        recording = page->run(std::string(kRecorder) + "return window.__recording === true;") == json(true);
        if (!recording) std::this_thread::sleep_for(200ms);
      }
      ASSERT_TRUE(recording) << "the page's recorder could not be installed";
    }
    // The devices tab of the server.
    ASSERT_TRUE(server_page_->click(".tab-bar .tab:nth-child(2)"));
    ASSERT_FALSE(server_page_->wait_for("document.querySelector('[data-view=\"devices\"]')").is_null());
  }

  // Adds the client by "<address>:<discovery port>" on the server's page; the code dialog opens.
  void add_client() {
    const std::string host = lab_->address(kClient) + ":" + std::to_string(discovery::kDefaultDiscoveryPort);
    if (server_page_->run("return document.querySelector('input[name=\"device-host\"]').value;") != json(host)) {
      ASSERT_TRUE(server_page_->clear("input[name=\"device-host\"]"));
      ASSERT_TRUE(server_page_->type("input[name=\"device-host\"]", host));
    }
    ASSERT_TRUE(server_page_->click("button[data-action=\"add\"]"));
    const json dialog = server_page_->wait_for(
        "document.querySelector('input[name=\"pairing-code\"]') ? 'dialog' : "
        "(document.querySelector('.error-dialog, [role=\"alert\"]') || {}).textContent");
    ASSERT_EQ(dialog, "dialog") << "the server's page opened no code dialog: " << dialog.dump() << "\n"
                                << read_file_bytes(server_->log_file());
  }

  // Both programs started, the server's page asked to pair with the client: the code the client's
  // page shows, in `code`.
  void code_shown_for_adding(json& code, const std::string& client_language = "cn") {
    open_pages(client_language);
    if (HasFatalFailure()) return;
    add_client();
    if (HasFatalFailure()) return;
    code = shown_code();
    ASSERT_TRUE(code.is_string()) << "the client's page showed no code\n" << read_file_bytes(client_->log_file());
  }

  // Both programs started and paired at the first code, through their pages.
  void paired_through_pages() {
    json code;
    code_shown_for_adding(code);
    if (HasFatalFailure()) return;
    confirm_code(code.get<std::string>());
    if (HasFatalFailure()) return;
    ASSERT_EQ(server_page_->wait_for("document.querySelector('.pairing-dialog') ? null : 'closed'"), "closed")
        << read_file_bytes(server_->log_file());
  }

  // The code the client's page shows in its request dialog.
  json shown_code() {
    return client_page_->wait_for(
        "(t => /^[0-9]{6}$/.test(t) ? t : null)("
        "(document.querySelector('.pairing-request-dialog .pairing-code') || {}).textContent || '')");
  }

  // Types the code into the server's dialog and confirms it. The page re-renders the field from its
  // own state: wait until the field holds the code, so that a render of the old value cannot slip
  // between the clear and the typing.
  void confirm_code(const std::string& code) {
    const std::string field_value =
        "(document.querySelector('input[name=\"pairing-code\"]') || {}).value === '" + code + "'";
    for (int attempt = 0; attempt < 5 && !(server_page_->run("return " + field_value + ";") == json(true)); ++attempt) {
      // Emptied as typing would, so that the page's own state follows; a WebDriver clear leaves the
      // page's state behind, and its next render puts the old value back.
      server_page_->run(
          "const field = document.querySelector('input[name=\"pairing-code\"]');"
          "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, '');"
          "field.dispatchEvent(new Event('input', {bubbles: true}));");
      if (!server_page_->wait_for("(document.querySelector('input[name=\"pairing-code\"]') || {}).value === ''", 10s)
               .is_boolean())
        continue;
      ASSERT_TRUE(server_page_->type("input[name=\"pairing-code\"]", code));
      server_page_->wait_for(field_value, 2s);
    }
    ASSERT_TRUE((server_page_->run("return " + field_value + ";") == json(true))) << "the code field does not hold the code";
    ASSERT_TRUE(server_page_->click("button[data-action=\"confirm-pairing\"]"));
  }

  // The client's header once its last word is the one wanted (the page speaks Chinese or English),
  // or null after `limit`.
  json client_header_ends(const std::string& cn, const std::string& en, std::chrono::seconds limit) {
    return client_page_->wait_for(
        "(t => t.endsWith(' · " + cn + "') || t.endsWith(' · " + en + "') ? t : null)("
        "(document.querySelector('.brand-subtitle') || {}).textContent || '')",
        limit);
  }
  json client_header() { return client_page_->run("return document.querySelector('.brand-subtitle').textContent;"); }

  // The server started again on what its last run left (its pairing, layout and keys) as a user
  // starts it, with no driver: under its host name again, with `environment` added (a session bus).
  // Returns once its runtime has started.
  void start_server_again(const std::vector<std::string>& environment) {
    const int starts = lines_with(server_->log_file(), "runtime started");
    std::vector<std::string> arguments = {"--uts", "/bin/sh", "-c", "hostname \"$0\" && exec env \"$@\"", "velto-server"};
    arguments.insert(arguments.end(), environment.begin(), environment.end());
    arguments.push_back(VELTO_TESTING);
    server_ = std::make_unique<VeltoProcess>(*server_, *lab_, kServer, "/usr/bin/unshare",
                                             displays_[kServer]->display(), arguments);
    ASSERT_TRUE(eventually([&] { return lines_with(server_->log_file(), "runtime started") > starts; }, 60s))
        << joined(server_->output());
  }

  // Confirms a wrong code (another than the last: typing it clears the last one's text) and gives the
  // dialog's text for it once the page is no longer busy.
  json refused_text(const std::string& wrong) {
    confirm_code(wrong);
    return server_page_->wait_for(
        "document.querySelector('.pairing-dialog button[data-action=\"confirm-pairing\"]:disabled') ? null : "
        "(document.querySelector('.pairing-dialog .pairing-error') || {}).textContent");
  }

  // What the client's request dialog says of the server's wrong codes, once it says that `used` of
  // its five were wrong (in the page's language); else what it says by then.
  json wrong_codes_said(int used) {
    const std::string n = std::to_string(used);
    const std::string note = "(document.querySelector('.pairing-request-dialog [data-note=\"wrong-code\"]') || {}).textContent";
    const json said = client_page_->wait_for(
        "(t => t === '在此服务端输入的验证码不正确（已用 " + n + "/5 次机会）。' || "
        "t === 'A code entered on this server was wrong (" + n + " of 5 tries used).' ? t : null)(" + note + ")", 10s);
    return said.is_null() ? client_page_->run("return " + note + " || null;") : said;
  }

  TempDir scratch_;
  std::unique_ptr<NetnsLab> lab_;
  std::vector<std::unique_ptr<Xvfb>> displays_;
  std::vector<std::unique_ptr<Child>> openboxes_;
  std::vector<std::unique_ptr<NetnsProcess>> drivers_;
  std::unique_ptr<VeltoProcess> server_, client_;
  std::unique_ptr<Page> server_page_, client_page_;
};

constexpr const char* kRefusedCn = "客户端拒绝了此验证码：验证码不正确，或客户端暂不接受验证码。原因及截止时间见客户端屏幕。";
constexpr const char* kRefusedEn =
    "The client refused the code: a wrong code, or the client is not taking codes for now. The client's screen says "
    "which, and until when.";

std::string wrong_code(const std::string& code, int n) {
  const std::string wrong = "00000" + std::to_string(n);
  return wrong == code ? "99999" + std::to_string(n) : wrong;
}

TEST_F(PairingPages, TheServersPageAddsAndPairsTheClientByTheCodeItsPageShows) {
  json code;
  code_shown_for_adding(code);
  if (HasFatalFailure()) return;
  Page& server_page = *server_page_;
  Page& client_page = *client_page_;
  auto& server = server_;
  const std::string client_address = lab_->address(kClient);
  EXPECT_NE(client_page.run("return document.querySelector('.pairing-request-dialog').textContent;")
                .get<std::string>()
                .find(lab_->address(kServer)),
            std::string::npos)
      << "the request dialog does not name the server's address";

  // A wrong code first: the dialog says, in the page's language, that the client refused it and that
  // the client's screen says why, and the client's window says so at once, in Chinese; the right
  // code then pairs at the next Confirm.
  const json refused = refused_text(wrong_code(code.get<std::string>(), 0));
  EXPECT_TRUE(refused == kRefusedCn || refused == kRefusedEn) << refused.dump();
  EXPECT_EQ(wrong_codes_said(1), json("在此服务端输入的验证码不正确（已用 1/5 次机会）。"));
  EXPECT_EQ(shown_code(), code) << "the client's code changed after the wrong one";
  confirm_code(code.get<std::string>());
  const json closed = server_page.wait_for(
      "document.querySelector('.pairing-dialog') ? "
      "(document.querySelector('.pairing-error') || {}).textContent : 'closed'");
  ASSERT_EQ(closed, "closed") << "the code dialog stayed: " << closed.dump() << "\n"
                              << read_file_bytes(server->log_file());

  // Saved and paired: the page lists the client as a device of its own (it offers re-pairing), the
  // program's state and layout.json hold it with its pinned key and the cluster.
  EXPECT_FALSE(server_page.wait_for("document.querySelector('.device-list [data-action=\"repair\"]') ? 'listed' : null")
                   .is_null())
      << "the server's page does not list the paired client: "
      << server_page.run("return document.body.innerHTML;").dump();
  const auto layout_file = server->config_dir() / "layout.json";
  const auto device_at = [&](const json& layout) {
    if (layout.is_object() && layout.contains("devices")) {
      for (const auto& device : layout["devices"]) {
        if (text_of(device, "host").find(client_address) != std::string::npos) return device;
      }
    }
    return json();
  };
  json saved, stored_client;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       stored_client.is_null() && std::chrono::steady_clock::now() < deadline;) {
    saved = json::parse(read_file_bytes(layout_file), nullptr, false);
    stored_client = device_at(saved);
    if (stored_client.is_null()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(stored_client.is_object()) << "layout.json holds no client: " << saved.dump();
  EXPECT_NE(text_of(stored_client, "transportPublicKey"), "") << stored_client.dump();
  EXPECT_FALSE(stored_client["screens"].empty()) << stored_client.dump();
  EXPECT_NE(text_of(saved, "clusterId"), "") << saved.dump();

  const json state = server_page.app_state();
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  const json listed = device_at(state["ok"]["layout"]);
  ASSERT_TRUE(listed.is_object()) << state.dump();
  EXPECT_EQ(listed["transportPublicKey"], stored_client["transportPublicKey"]) << state.dump();

  // The client took the server as its controller.
  EXPECT_FALSE(client_page.wait_for("document.querySelector('.pairing-request-dialog') ? null : 'gone'").is_null())
      << "the client's request dialog stayed open";
  const json client_state = client_page.app_state();
  ASSERT_TRUE(client_state.contains("ok")) << client_state.dump();
  EXPECT_EQ(client_state["ok"]["layout"]["pairedControllers"].size(), 1u) << client_state.dump();

  // Neither page ever held the pair secret, by its name or by its value.
  platform::SodiumSecretProtector protector(platform::default_secret_key_file(server->data_dir()));
  ASSERT_TRUE(saved.contains("pairSecret")) << saved.dump();
  auto secret = protector.unprotect(saved["pairSecret"].get<std::string>());
  ASSERT_TRUE(secret) << secret.error();
  ASSERT_FALSE(secret->empty());
  for (Page* page : {&server_page, &client_page}) {
    const char* which = page == &server_page ? "the server's page" : "the client's page";
    const std::string seen = everything_seen(*page);
    EXPECT_EQ(seen.find("pairSecret"), std::string::npos) << which;
    EXPECT_EQ(seen.find(*secret), std::string::npos) << which << " holds the pair secret";
    EXPECT_NE(seen.find("\"received\":[\""), std::string::npos) << which << " recorded nothing it received";
  }
  server_page.close();
  client_page.close();
}

// Three typos, Cancel, Pair and two typos: the fifth wrong code locks the server out on the client.
// The server's dialog never says how many tries are left nor until when; the client's window (in
// English here) counts each wrong code at once, and then says it takes no codes from that server and
// until when.
TEST_F(PairingPages, TyposUpToTheLockoutAreNeverCountedOnTheServerAndTheClientsWindowTellsTheLockout) {
  json code;
  code_shown_for_adding(code, "en");
  if (HasFatalFailure()) return;
  std::vector<json> said;
  for (int typo = 0; typo < 3; ++typo) {
    SCOPED_TRACE("typo " + std::to_string(typo));
    said.push_back(refused_text(wrong_code(code.get<std::string>(), typo)));
    if (HasFatalFailure()) return;
    EXPECT_EQ(wrong_codes_said(typo + 1), "A code entered on this server was wrong (" + std::to_string(typo + 1) +
                                              " of 5 tries used).");
  }
  ASSERT_TRUE(server_page_->click("button[data-action=\"cancel-pairing\"]"));
  ASSERT_FALSE(server_page_->wait_for("document.querySelector('.pairing-dialog') ? null : 'closed'").is_null());
  add_client();
  if (HasFatalFailure()) return;
  EXPECT_EQ(shown_code(), code) << "the client opened a new challenge for the same server";
  EXPECT_EQ(wrong_codes_said(3), json("A code entered on this server was wrong (3 of 5 tries used)."));
  for (int typo = 3; typo < 5; ++typo) {
    SCOPED_TRACE("typo " + std::to_string(typo));
    said.push_back(refused_text(wrong_code(code.get<std::string>(), typo)));
    if (HasFatalFailure()) return;
  }
  for (const auto& text : said) EXPECT_TRUE(text == kRefusedCn || text == kRefusedEn) << text.dump();

  // The client's window: no more codes from this server, until a time of day.
  const json notice = client_page_->wait_for(
      "[...document.querySelectorAll('.pairing-notices p')].map(p => p.textContent).join('\\n')");
  ASSERT_TRUE(notice.is_string()) << client_page_->run("return document.body.innerText;").dump();
  const std::string text = notice.get<std::string>();
  EXPECT_NE(text.find(lab_->address(kServer)), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} 前不接受|until [0-9]{2}:[0-9]{2}:[0-9]{2}")))
      << text;
  server_page_->close();
  client_page_->close();
}

// Pushes the server's pointer past its right edge, where the client's screen lies, until the client's
// pointer (put far from its left edge first) jumps there, or `limit` passes. Relative moves only, as
// a mouse makes.
bool crossed_right(XConnection& server_x, XConnection& client_x, std::chrono::milliseconds limit) {
  return eventually([&] {
    client_x.warp(1440, 200);
    const auto [x, y] = server_x.pointer();
    server_x.nudge(1920 - 21 - x, 400 - y);
    server_x.nudge(10, 0);
    server_x.nudge(30, 0);
    return eventually([&] { return client_x.pointer().first < 720; }, 500ms);
  }, limit);
}

// Pushes back left until the server's own pointer moves again: control has come back.
bool returned_left(XConnection& server_x) {
  return eventually([&] {
    server_x.nudge(-300, 0);
    const int before = server_x.pointer().first;
    server_x.nudge(-30, 0);
    return eventually([&] { return server_x.pointer().first <= before - 20; }, 200ms);
  }, 15s);
}

// Whether the server's own pointer follows a move down: while another machine has control the server
// holds it parked.
bool follows_a_move(XConnection& server_x) {
  const auto [x, y] = server_x.pointer();
  server_x.nudge(0, 40);
  goes_quiet([&] { return server_x.pointer(); }, 200ms);
  return server_x.pointer() == std::pair{x, y + 40};
}

TEST_F(PairingPages, AClientThatUnpairsOnItsPageReadsNoLongerPairedOnTheServersPageWithTheReasonAndNoEdge) {
  paired_through_pages();
  if (HasFatalFailure()) return;
  const auto header_reads = [&](const std::string& count, std::chrono::seconds limit = 60s) {
    return server_page_->wait_for("(document.querySelector('.brand-subtitle') || {}).textContent?.includes(' " + count +
                                  " ') && document.querySelector('.brand-subtitle').textContent", limit);
  };
  ASSERT_TRUE(header_reads("1/1").is_string()) << server_page_->run("return document.body.innerText;").dump();

  // Paired, the server's right edge leads to the client.
  XConnection server_x(displays_[kServer]->display());
  XConnection client_x(displays_[kClient]->display());
  ASSERT_TRUE(server_x.open() && client_x.open());
  ASSERT_TRUE(crossed_right(server_x, client_x, 30s)) << "control never went to the paired client\n"
                                                      << read_file_bytes(server_->log_file());
  EXPECT_FALSE(follows_a_move(server_x)) << "the server's pointer moved while the client had control";
  ASSERT_TRUE(returned_left(server_x)) << "control never came back";

  // The client unpairs on its own page.
  ASSERT_FALSE(client_page_
                   ->wait_for("!document.querySelector('.pairing-request-dialog') && "
                              "document.querySelector('[data-row=\"paired-controllers\"] button:enabled')")
                   .is_null())
      << client_page_->run("return document.body.innerText;").dump();
  ASSERT_TRUE(client_page_->click("[data-row=\"paired-controllers\"] button"))
      << client_page_->run("return document.body.innerText;").dump();
  ASSERT_FALSE(client_page_
                   ->wait_for("document.querySelector('[data-row=\"paired-controllers\"] button:disabled') ? 'unpaired' "
                              ": null")
                   .is_null())
      << client_page_->run("return document.body.innerText;").dump();

  // The server's page counts it out of the header within 10 s, and its tile and its row say why.
  const json header = header_reads("0/1", 10s);
  EXPECT_TRUE(header.is_string()) << server_page_->run("return document.body.innerText;").dump();
  const std::string reason_cn = "已取消配对：此客户端已在它那边取消了配对，屏幕边缘不会切换到它。请重新配对。";
  const std::string reason_en =
      "No longer paired: this client was unpaired on its own side, so no screen edge leads to it. Re-pair it.";
  const json row_note = server_page_->wait_for("(document.querySelector('.device-row .device-note') || {}).textContent");
  EXPECT_TRUE(row_note == reason_cn || row_note == reason_en) << row_note.dump();
  EXPECT_FALSE(server_page_->wait_for("document.querySelector('.device-row [data-action=\"repair\"]')").is_null())
      << "the row offers no re-pairing";
  ASSERT_TRUE(server_page_->click(".tab-bar .tab:nth-child(1)"));
  const json tile = server_page_->wait_for(
      "(t => t && [t.querySelector('.screen-status').textContent, t.title])"
      "(document.querySelector('.screen-rect .screen-status.unpaired')?.closest('.screen-rect'))");
  ASSERT_TRUE(tile.is_array()) << server_page_->run("return document.body.innerText;").dump();
  EXPECT_TRUE((tile[0] == "已取消配对" && tile[1] == reason_cn) || (tile[0] == "No longer paired" && tile[1] == reason_en))
      << tile.dump();

  // And the edge leads nowhere: the program keeps it seen but not taking input, and the pointer
  // pushed past the edge stays on the server.
  const json state = server_page_->app_state();
  ASSERT_TRUE(state.contains("ok")) << state.dump();
  json device;
  for (const auto& d : state["ok"]["layout"]["devices"])
    if (text_of(d, "role") != "local") device = d;
  EXPECT_EQ(device.value("inputReady", true), false) << device.dump();
  EXPECT_FALSE(crossed_right(server_x, client_x, 5s)) << "control went to a client that unpaired itself";
  EXPECT_TRUE(follows_a_move(server_x)) << "the server holds its pointer as if the client had control";
  server_page_->close();
  client_page_->close();
}

// The client's header follows the server's sharing: online while it shares, "sharing stopped" within
// 10 s once the server's page stops it, online again once it starts, without any step on the client.
TEST_F(PairingPages, TheClientsHeaderSaysWhenTheServerStopsAndStartsSharing) {
  paired_through_pages();
  if (HasFatalFailure()) return;

  const auto header_ends = [&](const std::string& cn, const std::string& en, std::chrono::seconds limit = 30s) {
    return client_header_ends(cn, en, limit);
  };
  const auto header = [&] { return client_header(); };
  ASSERT_TRUE(header_ends("在线", "online").is_string()) << "the client never read its server online: " << header();
  const auto press_runtime_button = [&] {
    ASSERT_TRUE(server_page_->wait_for("document.querySelector('.runtime-button:not([disabled])') ? true : null").is_boolean());
    ASSERT_TRUE(server_page_->click(".runtime-button"));
  };
  press_runtime_button();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(header_ends("共享已停止", "sharing stopped", 10s).is_string())
      << "the server's sharing stopped, the client's header says: " << header() << "\n"
      << read_file_bytes(server_->log_file());
  press_runtime_button();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(header_ends("在线", "online").is_string()) << "the server shares again, the client's header says: " << header();
  server_page_->close();
  client_page_->close();
}

// Each clean quit of the server (SIGTERM, "--velto-quit-existing", the tray's Quit) with the client
// in control and Shift held: the client's header reads offline within 2 s and Shift comes up there
// at once, for the end of the server's connection, not for its silence; the server started again
// reads online within 5 s and its input follows.
TEST_F(PairingPages, EachCleanQuitOfTheServerReadsOfflineOnTheClientAtOnceAndAStartAgainOnline) {
  paired_through_pages();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(client_header_ends("在线", "online", 30s).is_string()) << "never online: " << client_header();
  XConnection server_x(displays_[kServer]->display());
  XConnection client_x(displays_[kClient]->display());
  ASSERT_TRUE(server_x.open() && client_x.open());
  SessionBus session(VELTO_TRAY_WATCHER);
  ASSERT_TRUE(session.ready()) << "no session bus with a tray host";
  const auto connection_releases = [&] {
    return lines_with(client_->log_file(), "controller connection from " + lab_->address(kServer));
  };
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point from) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
  };
  const struct {
    const char* name;
    std::function<void()> quit;
  } quits[] = {
      {"SIGTERM", [&] { ASSERT_EQ(kill(server_->pid(), SIGTERM), 0); }},
      {"the tray's Quit", [&] { ASSERT_TRUE(session.click("退出") || session.click("Quit")); }},
      {"--velto-quit-existing",
       [&] {
         VeltoProcess quitter(*server_, *lab_, kServer, VELTO_TESTING, displays_[kServer]->display(),
                              {"--velto-quit-existing"});
         EXPECT_TRUE(exited_with(quitter.wait_exit(20s), 0)) << joined(quitter.output());
       }},
  };
  bool first = true;
  for (const auto& quit : quits) {
    SCOPED_TRACE(quit.name);
    // From the second start on the server runs on the test's bus, where its tray registers.
    if (!std::exchange(first, false)) {
      start_server_again({session.variable()});
      if (HasFatalFailure()) return;
      const auto started = Clock::now();
      ASSERT_TRUE(session.item_registered(30s)) << "the tray did not register";
      ASSERT_TRUE(client_header_ends("在线", "online", 30s).is_string()) << client_header();
      const int online_ms = ms_since(started);
      RecordProperty(std::string(quit.name) + ": online after the start, ms", online_ms);
      std::printf("velto-test: started again, online after %d ms\n", online_ms);
      EXPECT_LE(online_ms, 5000) << "the server started again read online late";
    }
    ASSERT_TRUE(crossed_right(server_x, client_x, 30s)) << "control never went to the client\n"
                                                        << read_file_bytes(server_->log_file());
    server_x.key(XK_Shift_L, true);
    ASSERT_TRUE(eventually([&] { return client_x.held(XK_Shift_L); }, 10s));
    const int releases = connection_releases();

    const auto quitting = Clock::now();
    quit.quit();
    if (HasFatalFailure()) return;
    const bool up = eventually([&] { return !client_x.held(XK_Shift_L); }, 2s);
    const int up_ms = ms_since(quitting);
    const json offline = client_header_ends("离线", "offline", 20s);
    const int offline_ms = ms_since(quitting);
    server_x.key(XK_Shift_L, false);
    RecordProperty(std::string(quit.name) + ": offline after ms", offline_ms);
    RecordProperty(std::string(quit.name) + ": Shift up after ms", up_ms);
    std::printf("velto-test: %s: offline after %d ms, Shift up after %d ms\n", quit.name, offline_ms, up_ms);
    EXPECT_TRUE(offline.is_string()) << client_header();
    EXPECT_LE(offline_ms, 2000) << "the client read its server online after it quit";
    EXPECT_TRUE(up) << "Shift stayed down on the client";
    EXPECT_TRUE(eventually([&] { return connection_releases() > releases; }, 2s))
        << "the client did not hear the end of the server's connection\n" << read_file_bytes(client_->log_file());
    EXPECT_TRUE(exited_cleanly(server_->wait_exit(10s), server_->output()));
  }

  start_server_again({});
  if (HasFatalFailure()) return;
  const auto started = Clock::now();
  ASSERT_TRUE(client_header_ends("在线", "online", 30s).is_string()) << client_header();
  EXPECT_LE(ms_since(started), 5000) << "the server started again read online late";
  EXPECT_TRUE(crossed_right(server_x, client_x, 30s)) << "input no longer follows";
  client_page_->close();
}

// The server's session bus killed under a running pair, each time on a fresh start with a tray
// host: velto keeps running, says once that its tray is gone, and its input still follows; SIGTERM
// then still ends it with 0. Its accessibility bridge is on: it takes the bus too.
TEST_F(PairingPages, TheServerOutlivesTheEndOfItsSessionBus) {
  paired_through_pages();
  if (HasFatalFailure()) return;
  const json online = client_header_ends("在线", "online", 30s);
  ASSERT_TRUE(online.is_string()) << "never online: " << client_header();
  XConnection server_x(displays_[kServer]->display());
  XConnection client_x(displays_[kClient]->display());
  ASSERT_TRUE(server_x.open() && client_x.open());
  const auto log_lines = [&](const std::string& text) { return lines_with(server_->log_file(), text); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_TRUE(exited_cleanly(server_->stop(), server_->output()));
    SessionBus session(VELTO_TRAY_WATCHER);
    ASSERT_TRUE(session.ready()) << "no session bus with a tray host";
    start_server_again({session.variable()});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(session.item_registered(30s)) << "the tray did not register";
    ASSERT_TRUE(crossed_right(server_x, client_x, 30s)) << read_file_bytes(server_->log_file());
    ASSERT_TRUE(returned_left(server_x));
    const int gone = log_lines("the session bus is gone");
    const int quits = log_lines("quitting on signal");

    session.bus().end();
    EXPECT_TRUE(eventually([&] { return log_lines("the session bus is gone") == gone + 1; }, 5s))
        << read_file_bytes(server_->log_file());
    // GLib's own close would have ended it within 0.1 s.
    EXPECT_FALSE(server_->wait_exit(1s).has_value()) << "velto ended with its session bus\n" << joined(server_->output());
    ASSERT_TRUE(server_->running());
    EXPECT_EQ(log_lines("quitting on signal"), quits);
    EXPECT_TRUE(crossed_right(server_x, client_x, 30s)) << "input no longer follows\n" << read_file_bytes(server_->log_file());
    EXPECT_TRUE(returned_left(server_x));
    EXPECT_EQ(log_lines("the session bus is gone"), gone + 1) << "said more than once";
  }
  EXPECT_TRUE(exited_cleanly(server_->stop(), server_->output()));
  client_page_->close();
}

// A third host of the LAN forges, ten a second, with each machine's own address as source (which the
// other cannot tell from its own), records of the other: the client's to the server, in turn asking to be paired and
// saying only that it takes no input, and the server's record to the client saying its sharing
// stopped. For 13 s, twice the time a peer's word is held, the server's page reads the client paired
// and online, the client's page reads its controller sharing, and three crossings reach the client.
class PairingPagesBesideAForger : public PairingPages {
 protected:
  int hosts() const override { return 3; }
};

// The peer of a page's runtime status, once it reads paired (not asking to be paired), or null.
json paired_peer(Page& page) {
  const json state = page.app_state();
  if (!state.contains("ok")) return nullptr;
  for (const auto& peer : state["ok"]["runtime"]["discovery"]["peers"])
    if (peer.value("pairingRequired", true) == false) return peer;
  return nullptr;
}

TEST_F(PairingPagesBesideAForger, BothPagesReadThePairAsItIsAndEveryCrossingWorks) {
  constexpr int kForger = 2;
  paired_through_pages();
  if (HasFatalFailure()) return;
  json client_record, server_record;
  ASSERT_TRUE(eventually([&] {
    client_record = paired_peer(*server_page_);
    server_record = paired_peer(*client_page_);
    return client_record.is_object() && server_record.is_object();
  }, 30s)) << "the pages never read each other paired";
  const auto server_reads = [&] {
    return server_page_->run(
        "const t = (document.querySelector('.brand-subtitle') || {}).textContent || '';"
        "return t.includes(' 1/1 ') && !document.querySelector('.screen-status.unpaired') ? 'paired' : t;");
  };
  const auto client_reads = [&] {
    return client_page_->run(
        "const t = (document.querySelector('.brand-subtitle') || {}).textContent || '';"
        "return t.endsWith(' · 在线') || t.endsWith(' · online') ? 'sharing' : t;");
  };
  ASSERT_FALSE(server_page_
                   ->wait_for("(t => t.includes(' 1/1 ') ? t : null)("
                              "(document.querySelector('.brand-subtitle') || {}).textContent || '')")
                   .is_null());
  ASSERT_EQ(client_page_->wait_for("(t => t.endsWith(' · 在线') || t.endsWith(' · online') ? 'sharing' : null)("
                                   "(document.querySelector('.brand-subtitle') || {}).textContent || '')", 30s),
            "sharing");

  protocol::LanPeer unpaired = lan_peer_from(client_record);
  unpaired.pairing_required = true;
  unpaired.cluster_id = "";
  unpaired.input_ready = false;
  protocol::LanPeer not_ready = lan_peer_from(client_record);
  not_ready.input_ready = false;
  protocol::LanPeer stopped = lan_peer_from(server_record);
  stopped.sharing_stopped = true;
  // As replies, which are recorded as announcements are but never answered: an answer would carry
  // the real record of the machine it goes to, to the other one.
  const std::vector<std::vector<std::uint8_t>> to_server = {
      discovery::encode_discovery_packet("reply", unpaired).value(),
      discovery::encode_discovery_packet("reply", not_ready).value()};
  const auto to_client = discovery::encode_discovery_packet("reply", stopped).value();
  const auto server_ip = *discovery::parse_ipv4(lab_->address(kServer));
  const auto client_ip = *discovery::parse_ipv4(lab_->address(kClient));
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread forging([&] {
    lab_->run_inside(kForger, [&] {
      SpoofingSender sender;
      for (int n = 0; sender.ready() && !done; ++n) {
        if (sender.send(client_ip, server_ip, discovery::kDefaultDiscoveryPort, to_server[static_cast<std::size_t>(n % 2)]) &&
            sender.send(server_ip, client_ip, discovery::kDefaultDiscoveryPort, to_client))
          sent += 2;
        std::this_thread::sleep_for(100ms);
      }
    });
  });

  XConnection server_x(displays_[kServer]->display());
  XConnection client_x(displays_[kClient]->display());
  ASSERT_TRUE(server_x.open() && client_x.open());
  const auto start = std::chrono::steady_clock::now();
  int crossings = 0, reached = 0;
  std::vector<std::string> wrong;
  while (std::chrono::steady_clock::now() - start < 13s) {
    if (crossings < 3 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(1 + 5 * crossings)) {
      ++crossings;
      if (crossed_right(server_x, client_x, 3s)) ++reached;
      (void)returned_left(server_x);
    }
    const json server_said = server_reads();
    const json client_said = client_reads();
    if (server_said != "paired") wrong.push_back("server's page: " + server_said.dump());
    if (client_said != "sharing") wrong.push_back("client's page: " + client_said.dump());
    std::this_thread::sleep_for(250ms);
  }
  done = true;
  forging.join();
  EXPECT_GE(sent.load(), 200) << "the forger sent too little";
  EXPECT_EQ(reached, 3) << "crossings that reached the client during the forgery";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong readings, the first: " << wrong.front();
  server_page_->close();
  client_page_->close();
}

}  // namespace
}  // namespace velto::test
