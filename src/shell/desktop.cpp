/*
 * Puts one GTK window on screen with a WebKitGTK view in it, serves the app's assets to that view
 * over its own scheme, and answers the calls its page makes. A page call arrives in
 * handle_message, passes the origin and token checks, and then goes to shell_call or to the
 * dispatch hook, with PendingReply carrying the answer back. Events travel the other way, from
 * emit through deliver into the page. Widgets and WebKit objects belong to the main thread, so
 * calls from elsewhere pass through on_main; the listener table has a mutex. init_display must
 * succeed before run, which builds the window and blocks in the GTK loop.
 */
#include "shell/desktop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "runtime/json_read.hpp"
#include "shell/autostart.hpp"
#include "shell/bridge.hpp"

namespace shell {

namespace {

// WebKitGTK is loaded when the window is first shown, not linked: linking it costs every start
// (a background one included) the loading and relocation of its ~100 libraries before main.
#define VESK_WEBKIT_FUNCTIONS(X) \
  X(jsc_value_get_context) \
  X(jsc_value_is_string) \
  X(jsc_value_new_string) \
  X(jsc_value_to_string) \
  X(soup_message_headers_append) \
  X(soup_message_headers_new) \
  X(webkit_navigation_action_get_modifiers) \
  X(webkit_navigation_action_get_mouse_button) \
  X(webkit_navigation_action_get_navigation_type) \
  X(webkit_navigation_action_get_request) \
  X(webkit_navigation_policy_decision_get_navigation_action) \
  X(webkit_policy_decision_ignore) \
  X(webkit_script_message_reply_ref) \
  X(webkit_script_message_reply_return_value) \
  X(webkit_script_message_reply_unref) \
  X(webkit_security_manager_register_uri_scheme_as_cors_enabled) \
  X(webkit_security_manager_register_uri_scheme_as_secure) \
  X(webkit_settings_set_enable_developer_extras) \
  X(webkit_settings_set_enable_write_console_messages_to_stdout) \
  X(webkit_settings_set_javascript_can_open_windows_automatically) \
  X(webkit_uri_request_get_uri) \
  X(webkit_uri_scheme_request_finish_error) \
  X(webkit_uri_scheme_request_finish_with_response) \
  X(webkit_uri_scheme_request_get_path) \
  X(webkit_uri_scheme_response_new) \
  X(webkit_uri_scheme_response_set_content_type) \
  X(webkit_uri_scheme_response_set_http_headers) \
  X(webkit_user_content_manager_add_script) \
  X(webkit_user_content_manager_new) \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_script_new) \
  X(webkit_user_script_new_for_world) \
  X(webkit_user_script_unref) \
  X(webkit_web_context_get_security_manager) \
  X(webkit_web_context_new) \
  X(webkit_web_context_register_uri_scheme) \
  X(webkit_web_context_set_sandbox_enabled) \
  X(webkit_web_view_evaluate_javascript) \
  X(webkit_web_view_get_settings) \
  X(webkit_web_view_get_type) \
  X(webkit_web_view_get_uri) \
  X(webkit_web_view_load_uri)

// One pointer per listed function, its type taken from the WebKit headers. decltype does not
// evaluate its operand, so naming a function here creates no link-time reference to the library. A
// newly used WebKit function must be added to the list above before wk() can reach it.
struct WebKitApi {
#define VESK_WEBKIT_MEMBER(name) decltype(&::name) name = nullptr;
  VESK_WEBKIT_FUNCTIONS(VESK_WEBKIT_MEMBER)
#undef VESK_WEBKIT_MEMBER
};

// Every pointer is null until load_webkit() has resolved the whole list.
WebKitApi g_webkit;

// The functions of the loaded library. Only called once load_webkit() has succeeded.
const WebKitApi& wk() { return g_webkit; }

// Loads the library and resolves every function it is used through; main thread, once.
runtime::Result<void> load_webkit() {
  static std::optional<runtime::Result<void>> loaded;
  // The first outcome is kept, failure included, so a later show repeats the same error without
  // trying the library again.
  if (loaded) return *loaded;
  // RTLD_NOW makes unresolved symbols fail here rather than at some later call, and RTLD_GLOBAL
  // lets libraries loaded afterwards bind to these symbols.
  void* library = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!library) {
    const char* why = dlerror();
    loaded = runtime::fail(std::string("cannot load WebKitGTK: ") + (why ? why : "unknown error"));
    return *loaded;
  }
  // Filled locally and copied to g_webkit only when complete, so a partly resolved table is never
  // visible through wk().
  WebKitApi api;
  std::string missing;
// dlsym on this handle also searches the library's own dependencies, which is how the jsc_ and
// soup_ names are found. Missing names are all collected before failing, joined as "a, b", so one
// error message lists the lot.
#define VESK_WEBKIT_RESOLVE(name) \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, #name)); \
  if (!api.name) missing += missing.empty() ? #name : ", " #name;
  VESK_WEBKIT_FUNCTIONS(VESK_WEBKIT_RESOLVE)
#undef VESK_WEBKIT_RESOLVE
  if (!missing.empty()) {
    loaded = runtime::fail("cannot load WebKitGTK: missing " + missing);
    return *loaded;
  }
  g_webkit = api;
  loaded = runtime::Result<void>{};
  return *loaded;
}

// Runs `fn` on the main loop: at once when called there, else queued behind other main-loop work.
void on_main(std::function<void()> fn) {
  // The C callback can carry only a pointer, so the function moves to the heap. The destroy notify
  // below deletes it once the source is done with.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes a queued call run once; G_SOURCE_CONTINUE would repeat it on each turn of the
        // loop.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Gives 32 hex digits of 4 bits each, 128 bits in all. The mask keeps the low four bits of each
// draw: 0x2b & 15 is 11, which picks 'b'.
std::string random_token() {
  std::random_device rd;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token.push_back(kHex[rd() & 15]);
  return token;
}

// Turns text into a JSON string literal with its quotes, so a"b becomes "a\"b". Invalid UTF-8 is
// replaced; the default error handler would throw, and the text can come from callers or system
// errors.
std::string quote(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For key "event" of command "x" and reason "r" this gives: invalid args `event` for command `x`:
// r.
std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(reason);
}

// A required argument of a shell call, or the bridge's error text.
template <class T>
runtime::Result<T> argument(const nlohmann::json& args, const std::string& cmd, const char* key) {
  auto it = args.find(key);
  // An explicit null counts as missing, the same as an absent key.
  if (it == args.end() || it->is_null())
    return runtime::fail(invalid_args(key, cmd, "command " + cmd + " missing required key " + key));
  // A wrong type is thrown and caught locally, so it ends in the same error text as a failure
  // inside get<T>().
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) throw std::runtime_error("invalid type: expected a string");
    } else {
      // The second test admits a value stored as signed that is not negative. So 7 passes, while
      // -1, 7.0 and "7" are refused.
      if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<long long>() >= 0))
        throw std::runtime_error("invalid type: expected an unsigned integer");
    }
    return it->get<T>();
  } catch (const std::exception& e) {
    return runtime::fail(invalid_args(key, cmd, e.what()));
  }
}

// Where a reply goes: the page's pending promise. Completed once, on the main thread.
struct PendingReply {
  // Both pointers are counted references taken in the constructor and released in finish().
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Whoever flips this first owns the reply, which settles a race between resolvers on different
  // threads.
  std::atomic<bool> done{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(wk().webkit_script_message_reply_ref(r)), context(static_cast<JSCContext*>(g_object_ref(c))) {}
  // Runs when the last holder lets go. If nobody answered, the page's promise is failed here
  // instead of staying pending for good.
  ~PendingReply() {
    if (!done.exchange(true)) {
      // Copied out because the queued call can run after this object is gone.
      auto* r = reply;
      auto* c = context;
      on_main([r, c] { finish(r, c, false, quote("the command ended without a reply")); });
    } else {
      // finish() released both already
    }
  }
  // May be called from any thread, since only the atomic is touched here and the WebKit work is
  // queued. Answers after the first are dropped.
  void resolve(core::CommandReply answer) {
    if (done.exchange(true)) return;
    auto* r = reply;
    auto* c = context;
    on_main([r, c, answer = std::move(answer)] { finish(r, c, answer.ok, answer.json); });
  }
  static void finish(WebKitScriptMessageReply* r, JSCContext* c, bool ok, const std::string& json) {
    // answer.json must already be JSON text, as it is spliced in unescaped: a value of 5 gives
    // {"ok":true,"value":5}. The result travels to the page as one string, not as an object.
    std::string text = ok ? "{\"ok\":true,\"value\":" + json + "}" : "{\"ok\":false,\"error\":" + json + "}";
    JSCValue* value = wk().jsc_value_new_string(c, text.c_str());
    wk().webkit_script_message_reply_return_value(r, value);
    g_object_unref(value);
    wk().webkit_script_message_reply_unref(r);
    g_object_unref(c);
  }
};

}  // namespace

// State behind DesktopShell. Its address is handed to GTK and WebKit callbacks and to queued
// calls, so it must stay in place and outlive them.
struct DesktopShell::Impl {
  ShellConfig config;
  ShellHooks hooks;
  // Made once per shell and given to the bridge script; handle_message refuses a message that does
  // not carry it.
  std::string token = random_token();
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;  // main thread only
  // Null until the first successful show, and again after the window is destroyed.
  WebKitWebView* view = nullptr;
  // Set when hide() runs during the setup hook; run() then leaves the window hidden at start.
  bool setup_hid_window = false;
  // VESK_SHELL_CONSOLE=1: the page's console and the window's milestones go to standard output
  // (for diagnosing the page and for the window tests).
  bool console = false;
  bool in_setup = false;
  // Atomic because show_main_window and hide_main_window read it before moving to the main thread,
  // where alone the window pointer may be read.
  std::atomic<bool> window_exists{false};

  struct Listener {
    // Identifies the registration: returned by listen and passed back to unlisten.
    std::uint64_t id;
    // The page's own number for its callback, handed back to it on delivery.
    std::uint64_t handler;
  };
  // Guards the listener map, next_listener and page_generation.
  std::mutex listeners_mutex;
  // The transparent comparison lets emit() look up a string_view without building a string.
  std::map<std::string, std::vector<Listener>, std::less<>> listeners;
  std::uint64_t next_listener = 1;
  // Counts page changes, so an event queued for one page is not delivered to the next.
  std::uint64_t page_generation = 0;

  bool page_is_ours() const {
    const char* uri = view ? wk().webkit_web_view_get_uri(view) : nullptr;
    if (!uri) return false;
    std::string_view u(uri);
    return u == config.origin || u.starts_with(config.origin + "/");
  }

  // Clears the table and advances the generation under one lock, so emit() cannot pair old
  // listeners with the new number. next_listener is not reset, so the new page's ids differ from
  // the old page's.
  void drop_listeners() {
    std::lock_guard lock(listeners_mutex);
    listeners.clear();
    ++page_generation;
  }

  // --- the bridge --------------------------------------------------------------------------

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Created before any check, so every return below still answers the page's promise.
    auto pending = std::make_shared<PendingReply>(reply, wk().jsc_value_get_context(value));
    auto fail = [&](const std::string& text) { pending->resolve(core::CommandReply::error(text)); };
    if (!page_is_ours() || !wk().jsc_value_is_string(value)) return fail("call refused");
    char* raw = wk().jsc_value_to_string(value);
    // The depth-limited reader: a page message must never exhaust the stack.
    auto parsed = runtime::json::parse_value(raw);
    // Freed before the result is looked at, so the refusal path releases it too.
    g_free(raw);
    if (!parsed) return fail("call refused");
    nlohmann::json message = std::move(*parsed);
    // The order counts: the object test precedes the lookups and the string test precedes get,
    // which throws on another type. Up to the end of the cmd check each failure gives the same
    // text, while later errors name the command.
    if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
        message["token"].get<std::string>() != token)
      return fail("call refused");
    if (!message.contains("cmd") || !message["cmd"].is_string()) return fail("call refused");
    const std::string cmd = message["cmd"].get<std::string>();
    // Absent args mean an empty object; an explicit null is refused by the next check.
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (!args.is_object()) return fail("invalid args for command `" + cmd + "`: not an object");

    if (is_shell_call(cmd)) return pending->resolve(shell_call(cmd, args));
    if (is_backend_command(cmd) && hooks.dispatch) {
      // The resolver shares ownership of the pending reply, so the backend may keep it and answer
      // after this method has returned.
      core::Resolver resolver = [pending](core::CommandReply r) { pending->resolve(std::move(r)); };
      // A false result means the command was not taken and falls through to "not found". If an
      // answer was sent all the same, PendingReply drops the second one.
      if (hooks.dispatch(cmd, args, std::move(resolver))) return;
    }
    fail("Command " + cmd + " not found");
  }

  // Answers the calls the shell handles itself, before returning. Arguments are checked ahead of
  // any change, so a refused call leaves the listeners as they were.
  core::CommandReply shell_call(const std::string& cmd, const nlohmann::json& args) {
    using core::CommandReply;
    if (cmd == "plugin:event|listen") {
      auto event = argument<std::string>(args, cmd, "event");
      if (!event) return CommandReply::error(event.error().message());
      auto handler = argument<std::uint64_t>(args, cmd, "handler");
      if (!handler) return CommandReply::error(handler.error().message());
      std::lock_guard lock(listeners_mutex);
      std::uint64_t id = next_listener++;
      // The same handler may be registered twice for one event; it gets two ids and is called
      // twice.
      listeners[*event].push_back({id, *handler});
      return CommandReply::value(std::to_string(id));
    }
    if (cmd == "plugin:event|unlisten") {
      auto event = argument<std::string>(args, cmd, "event");
      if (!event) return CommandReply::error(event.error().message());
      auto id = argument<std::uint64_t>(args, cmd, "eventId");
      if (!id) return CommandReply::error(id.error().message());
      std::lock_guard lock(listeners_mutex);
      // Unlisten succeeds with null even when the event or id is unknown, so the page may repeat
      // it, or send it after a reload has emptied the table.
      if (auto it = listeners.find(*event); it != listeners.end()) {
        std::erase_if(it->second, [&](const Listener& l) { return l.id == *id; });
        if (it->second.empty()) listeners.erase(it);
      }
      return CommandReply::value("null");
    }
    if (cmd == "plugin:opener|open_url") {
      auto url = argument<std::string>(args, cmd, "url");
      if (!url) return CommandReply::error(url.error().message());
      // A null "with" is treated as absent; any other value is refused rather than ignored.
      if (args.contains("with") && !args["with"].is_null())
        return CommandReply::error("opening with a chosen program is not available");
      if (auto opened = open_url(*url); !opened) return CommandReply::error(opened.error().message());
      return CommandReply::value("null");
    }
    const auto home = autostart::home_dir();
    if (cmd == "plugin:autostart|is_enabled")
      return CommandReply::value(autostart::is_enabled(home) ? "true" : "false");
    if (cmd == "plugin:autostart|enable") {
      auto done = autostart::enable(home, autostart::program_path(), config.autostart_args);
      return done ? CommandReply::value("null") : CommandReply::error(done.error().message());
    }
    if (cmd == "plugin:autostart|disable") {
      auto done = autostart::disable(home);
      return done ? CommandReply::value("null") : CommandReply::error(done.error().message());
    }
    return CommandReply::error("Command " + cmd + " not found");
  }

  // Hands an allowed URL to the system's handler; the URL is one argument, never shell text.
  static runtime::Result<void> open_url(const std::string& url) {
    if (!opener_url_allowed(url)) return runtime::fail("URL scheme not allowed: " + url);
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    GError* error = nullptr;
    // Returns as soon as the child has started. Only a failure to start is reported here; a
    // handler that fails later goes unnoticed.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
      std::string text = std::string("cannot open ") + url + ": " + error->message;
      g_error_free(error);
      return runtime::fail(text);
    }
    return {};
  }

  // --- events ------------------------------------------------------------------------------

  bool emit(std::string_view name, std::string_view payload) {
    // The payload must be valid JSON because deliver() places it in script source as it stands.
    if (!runtime::json::parse_value(payload)) return false;
    std::uint64_t generation;
    {
      // The lock ends with this block, before on_main. On the main thread on_main runs deliver()
      // at once, and that takes the same non-recursive mutex.
      std::lock_guard lock(listeners_mutex);
      auto it = listeners.find(name);
      if (it == listeners.end() || it->second.empty()) return false;  // never queued
      generation = page_generation;
    }
    on_main([this, generation, name = std::string(name), payload = std::string(payload)] {
      deliver(generation, name, payload);
    });
    // True means handed to the main loop; the page can still change before delivery, and the event
    // is then dropped.
    return true;
  }

  void deliver(std::uint64_t generation, const std::string& name, const std::string& payload) {
    // Copied so that the lock is not held while WebKit is called.
    std::vector<Listener> targets;
    {
      std::lock_guard lock(listeners_mutex);
      if (generation != page_generation) return;  // the page that listened is gone
      if (auto it = listeners.find(name); it != listeners.end()) targets = it->second;
    }
    if (!view || targets.empty()) return;
    std::string script;
    // For handler 7, id 3, event "tick" and payload {"n":1} the line reads
    // window.__VESK__.__event(7,{"event":"tick","id":3,"payload":{"n":1}});
    for (const auto& l : targets)
      script += "window.__VESK__.__event(" + std::to_string(l.handler) + ",{\"event\":" + quote(name) +
                ",\"id\":" + std::to_string(l.id) + ",\"payload\":" + payload + "});\n";
    // All listeners are served by one script. The -1 means null-terminated text, and the null
    // world selects the page's own world, where __VESK__ is looked up.
    wk().webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void milestone(const std::string& what) {
    if (!console) return;
    std::printf("vesk-shell %s\n", what.c_str());
    // Standard output is block-buffered on a pipe, so without the flush a waiting reader would see
    // the line late.
    std::fflush(stdout);
  }

  // --- window ------------------------------------------------------------------------------

  void show() {
    // A queued show can arrive after the window was destroyed.
    if (!window) return;
    // The web view, and with it WebKit's web and network processes, exists from the first show
    // on: a window started hidden costs no page until someone looks at it.
    if (!view) build_web_view();
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }
  void hide() {
    if (!window) return;
    if (in_setup) setup_hid_window = true;
    gtk_widget_hide(window);
  }

  // Links: the window stays on the app's origin; links meant for a new window (or clicked with
  // Ctrl or Shift) go to the system's handler when their scheme is one the opener allows.
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Other decisions, such as those on responses, return false and keep WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return false;
    auto* action = wk().webkit_navigation_policy_decision_get_navigation_action(
        reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
    WebKitURIRequest* request = wk().webkit_navigation_action_get_request(action);
    const std::string uri = wk().webkit_uri_request_get_uri(request);
    const guint modifiers = wk().webkit_navigation_action_get_modifiers(action);
    const guint button = wk().webkit_navigation_action_get_mouse_button(action);
    const bool link = wk().webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const bool ctrl_or_shift = modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    const bool meta_or_alt = modifiers & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // With an allowed URL, a plain left click on a new-window link goes outside, as does a Ctrl
    // click on an ordinary link. Button 0 covers clicks made without a mouse button. A middle
    // click, button 2, goes outside only with Ctrl or Shift held.
    const bool external = opener_url_allowed(uri) && link &&
                          ((new_window && (button == 1 || button == 0) && !meta_or_alt) || ctrl_or_shift);
    if (external) {
      (void)open_url(uri);
      // Ignoring is the decision itself; returning true only stops further handling.
      wk().webkit_policy_decision_ignore(decision);
      return true;
    }
    if (new_window) {  // there is one window only; scripted window.open() opens nothing
      wk().webkit_policy_decision_ignore(decision);
      return true;
    }
    const bool ours = uri == config.origin || uri.starts_with(config.origin + "/") || uri == "about:blank";
    if (!ours) {
      wk().webkit_policy_decision_ignore(decision);
      return true;
    }
    // Leaves the decision to WebKit, which goes on with the load.
    return false;
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* path = wk().webkit_uri_scheme_request_get_path(request);
    auto asset = serve_asset(config.assets, path ? path : "/");
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().full().c_str());
      wk().webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Read before the move below, which empties asset->body.
    const gsize size = asset->body.size();
    // The bytes wrap this heap string without copying it, and the free function deletes it when
    // the last reference goes, which may be after this method returns.
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference, so ours is dropped at once; the same goes for the stream
    // and the response below.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = wk().webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    wk().webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = wk().soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    wk().soup_message_headers_append(headers, "Content-Security-Policy",
                                     std::string(content_security_policy()).c_str());
    // Tells the engine to keep to the declared content type instead of guessing from the bytes.
    wk().soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    wk().soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    wk().webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    wk().webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // The window's icon in every size the configuration holds; one that does not load is skipped
  // (the window then shows the desktop's generic icon for that size).
  void set_icons() {
    GList* list = nullptr;
    for (const AssetEntry& entry : config.window.icons) {
      auto png = brotli_decompress(entry.data, entry.size, entry.original_size);
      if (!png) continue;
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (!loader) continue;
      const gboolean wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                                     nullptr);
      const gboolean closed = gdk_pixbuf_loader_close(loader, nullptr);  // closed before it is freed
      // The loader owns the pixbuf, so a reference is taken before the loader is released. Both
      // the write and the close must succeed, as a truncated image can show itself only at the
      // close.
      if (GdkPixbuf* pixbuf = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
        list = g_list_append(list, g_object_ref(pixbuf));
      } else {
        // Printed by length, so the path needs no terminating null.
        std::fprintf(stderr, "vesk.run node: the window icon %.*s does not load\n", static_cast<int>(entry.path.size()),
                     entry.path.data());
      }
      g_object_unref(loader);
    }
    if (!list) return;
    gtk_window_set_icon_list(GTK_WINDOW(window), list);
    gtk_window_set_default_icon_list(list);  // dialogs of the program too
    // GTK keeps its own references, so the list and ours are released here.
    g_list_free_full(list, g_object_unref);
  }

  // Builds the window without showing it and without loading WebKit, so a start in the background
  // stays cheap.
  void build_window() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, config.window.label.c_str());
    gtk_window_set_role(GTK_WINDOW(window), config.window.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
    GdkGeometry geometry{};
    geometry.min_width = config.window.min_width;
    geometry.min_height = config.window.min_height;
    geometry.max_width = config.window.max_width;
    geometry.max_height = 32767;  // no maximum height
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    set_icons();
    // TRUE stops GTK from destroying the window. Hiding keeps the page and its listeners alive for
    // the next show. With no close_requested hook, the window closes.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* impl = static_cast<Impl*>(self);
                       if (!impl->hooks.close_requested || impl->hooks.close_requested()) return FALSE;  // let it close
                       impl->hide();
                       return TRUE;
                     }),
                     this);
    // The view dies with its parent window, so both pointers are cleared; queued show, hide and
    // deliver calls test them and do nothing.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       impl->window_exists = false;
                       impl->window = nullptr;
                       impl->view = nullptr;
                       gtk_main_quit();  // the last window has closed
                     }),
                     this);
    window_exists = true;
  }

  // The web context with the app's scheme, the bridge's handler and scripts, and the view in the
  // window, loading the start page. Main thread, once.
  void build_web_view() {
    if (auto loaded = load_webkit(); !loaded) {
      // The view stays null after a failure, so a later show comes back here and gets the stored
      // error.
      std::fprintf(stderr, "vesk.run node: %s\n", loaded.error().message().c_str());
      return;
    }
    context = wk().webkit_web_context_new();
    // The web process runs confined: WebKitGTK leaves it unsandboxed unless asked.
    wk().webkit_web_context_set_sandbox_enabled(context, TRUE);
    WebKitSecurityManager* security = wk().webkit_web_context_get_security_manager(context);
    const std::string scheme(kAppScheme);
    // Marks the app's scheme as a secure origin, so its pages are not treated like plain http; the
    // next call lets CORS requests use it.
    wk().webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    wk().webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    wk().webkit_web_context_register_uri_scheme(
        context, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }, this,
        nullptr);

    content = wk().webkit_user_content_manager_new();
    // The handler and the script that holds the token live in a world of their own, injected
    // into the top frame only: no subframe, same-origin or not, can reach the handler.
    const std::string handler(kMessageHandler);
    const std::string world(kBridgeWorld);
    if (!wk().webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                                     world.c_str()))
      std::fprintf(stderr, "vesk.run node: cannot register the page's message handler\n");
    // The signal detail must equal the registered handler name, or no message arrives. Returning
    // TRUE says the reply is taken care of, possibly later, through the reference PendingReply
    // holds.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       static_cast<Impl*>(data)->handle_message(value, reply);
                       return TRUE;
                     }),
                     this);
    // Injected at document start, ahead of the page's own scripts. The null lists set no URL
    // filter, so the script can also land on a foreign page, which is why handle_message checks
    // the address itself.
    WebKitUserScript* in_world = wk().webkit_user_script_new_for_world(bridge_world_script(token).c_str(),
                                                                       WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                       world.c_str(), nullptr, nullptr);
    wk().webkit_user_content_manager_add_script(content, in_world);
    // The content manager keeps its own reference.
    wk().webkit_user_script_unref(in_world);
    WebKitUserScript* in_page =
        wk().webkit_user_script_new(bridge_page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    wk().webkit_user_content_manager_add_script(content, in_page);
    wk().webkit_user_script_unref(in_page);

    // The context and the content manager are construct-only properties, so they must be given
    // here and cannot be set on a finished view.
    view = static_cast<WebKitWebView*>(g_object_new(wk().webkit_web_view_get_type(), "web-context", context,
                                                    "user-content-manager", content, nullptr));
    WebKitSettings* settings = wk().webkit_web_view_get_settings(view);
    wk().webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Requests for new windows all end in decide_policy (opened outside or refused), so the page
    // gains nothing over the opener call; without this, scripted link clicks never get there.
    wk().webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    if (console) wk().webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self)
                                    -> gboolean { return static_cast<Impl*>(self)->decide_policy(d, t); }),
                     this);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                       auto* impl = static_cast<Impl*>(self);
                       // At commit the new document replaces the old one, whose handler numbers
                       // mean nothing to it. Waiting for the finished event would wipe listeners
                       // the new page had registered while loading.
                       if (event == WEBKIT_LOAD_COMMITTED) impl->drop_listeners();
                       if (event == WEBKIT_LOAD_FINISHED && impl->console)
                         impl->milestone(std::string("page loaded ") + wk().webkit_web_view_get_uri(view));
                     }),
                     this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                       std::fprintf(stderr, "vesk.run node: the page's web process ended (%d)\n",
                                    static_cast<int>(reason));
                       // The callbacks died with the process, so emit() reports false until a page
                       // listens again.
                       static_cast<Impl*>(self)->drop_listeners();
                     }),
                     this);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    milestone("web view created");
    // Last, so the policy and load handlers are connected before the first navigation.
    wk().webkit_web_view_load_uri(view, config.start_url.c_str());
  }
};

// Must succeed before run() creates widgets. gtk_init_check reports a missing display, where
// gtk_init would end the process.
runtime::Result<void> init_display(int& argc, char**& argv) {
  // Leaves the program's own arguments ("--background") alone.
  if (!gtk_init_check(&argc, &argv)) return runtime::fail("cannot open display");
  return {};
}

DesktopShell::DesktopShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the held Impl needs its complete type.
DesktopShell::~DesktopShell() = default;

// Only stores the configuration and reads the console switch; no window exists until run().
runtime::Result<std::shared_ptr<DesktopShell>> DesktopShell::create(ShellConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  Impl* self = impl.get();
  const char* console = g_getenv("VESK_SHELL_CONSOLE");
  // The null test comes first because g_str_equal does not accept null. Only the exact value "1"
  // turns the console on.
  self->console = console && g_str_equal(console, "1");

  return std::shared_ptr<DesktopShell>(new DesktopShell(std::move(impl)));
}

// Runs on the main thread and returns after the window is destroyed. The window is built before
// the setup hook, so setup can already hide it or show it.
void DesktopShell::run(ShellHooks hooks) {
  impl_->hooks = std::move(hooks);
  impl_->build_window();
  // on_main runs at once on this thread, so a hide_main_window() call made in the hook reaches
  // hide() while the flag is still set.
  impl_->in_setup = true;
  if (impl_->hooks.setup) impl_->hooks.setup();
  impl_->in_setup = false;
  if (!impl_->setup_hid_window) impl_->show();
  impl_->milestone(impl_->setup_hid_window ? "window main hidden" : "window main shown");
  gtk_main();
}

bool DesktopShell::emit(std::string_view name, std::string_view payload) { return impl_->emit(name, payload); }

// False means there is no window now. True means only that the request was passed on, as the
// window can close before a queued call runs; show() checks again.
bool DesktopShell::show_main_window() {
  if (!impl_->window_exists) return false;
  Impl* impl = impl_.get();
  on_main([impl] { impl->show(); });
  return true;
}

bool DesktopShell::hide_main_window() {
  if (!impl_->window_exists) return false;
  // A plain pointer, which does not keep the shell alive: the shell must outlive calls still
  // queued on the main loop.
  Impl* impl = impl_.get();
  on_main([impl] { impl->hide(); });
  return true;
}

}  // namespace shell
