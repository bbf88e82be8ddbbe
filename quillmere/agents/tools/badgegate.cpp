// Microsoft Graph with delegated permissions: a device-code sign-in per caller,
// tokens kept in one in-memory cache, and the request tool that sends one Graph
// call under the signed-in user's own path ("me/").
//
// Each caller identity (organisation and user from the run configuration; calls
// without a user share one) is bound to the account its own sign-in produced; the
// silent attempt only ever tries that account, so no caller is handed another
// caller's mailbox. The lock covers the silent attempt, the flow and the wait.
#include "qm/core/mask.hpp"
#include "qm/core/schemas.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::core::builtin_type;

namespace {

const qm::Logger g_log("quillmere.agents.tools.badgegate");
// Holds a reference to this module, set at import. mod() reads module attributes through it, so a
// value rebound on the module object is picked up on the next call.
py::handle g_module;

const char* kDefaultAuthorityHost = "https://login.microsoftonline.com/";
const char* kDefaultGraphBase = "https://graph.microsoft.com/v1.0/";
// Timeout in seconds for each Graph request, separate from the sign-in client's network timeout
// below.
const int kGraphTimeoutSeconds = 15;
const int kIdentityTimeoutSeconds = 30;
// Message returned for a 204 response, which carries no body.
const char* kMinusNoContent = "Success \u2212 no content";

py::object mod(const char* name) { return g_module.attr(name); }

// A missing, None or falsy setting, such as an empty string, falls back to deflt. Any other value
// is converted to text.
std::string setting_text(const char* key, const char* deflt) {
  py::object v = mod("CONFIG").attr("get")(key);
  if (v.is_none() || !qm::truth(v)) return deflt;
  return qm::host::str(v);
}

// ---------------------------------------------------------------------------
// Sign-in

// The home account id ("uid.utid") of a token result, from its client_info.
py::object home_account_id(const py::object& result) {
  static qm::Lazy b64decode("base64", "urlsafe_b64decode");
  py::object info = result.attr("get")("client_info");
  // A missing or non-string client_info gives None, which leaves the sign-in unbound.
  if (info.is_none() || !PyUnicode_Check(info.ptr())) return py::none();
  py::object out = py::none();
  // client_info is base64url without padding, so "=" is appended until the length is a multiple of
  // 4; 22 characters get two. Any decoding error or a missing uid or utid leaves out as None.
  qm::catch_ordinary(
      [&] {
        std::string text = qm::host::str(info);
        while (text.size() % 4) text += "=";
        py::object decoded = qm::host::json_loads(b64decode(py::str(text)).attr("decode")("utf-8"));
        out = py::str(qm::host::str(decoded["uid"]) + "." + qm::host::str(decoded["utid"]));
      },
      [](py::object) {});
  return out;
}

py::object make_app() {
  static qm::Lazy app_t("msal", "PublicClientApplication");
  std::string host = setting_text("MS.AUTHORITY_HOST", kDefaultAuthorityHost);
  // The authority is the host text followed directly by the tenant id. The app writes to the
  // module's shared _cache.
  py::dict kw("client_id"_a = mod("CLIENT_ID"), "authority"_a = host + qm::host::str(mod("TENANT_ID")),
              "token_cache"_a = mod("_cache"), "timeout"_a = kIdentityTimeoutSeconds);
  // Another host than the public sign-in service is not looked up there.
  if (host != kDefaultAuthorityHost) kw["instance_discovery"] = false;
  return app_t(**kw);
}

py::object get_delegated_token(qm::Args& a) {
  py::object identity = a[0];
  // No identity becomes ("", ""), the same key make_entra_request uses for calls without a user.
  // Converting to a tuple makes a list usable as a dict key.
  if (identity.is_none()) identity = py::make_tuple("", "");
  else identity = py::tuple(identity);
  // The configuration check runs before the lock is taken.
  if (qm::truth(mod("config_missing")))
    qm::raise(PyExc_RuntimeError, "MS.CLIENT_ID and MS.TENANT_ID must be set in your configuration.");
  py::object lock = mod("_lock");
  // The lock is acquired and released by hand. The catch releases and rethrows, and the normal
  // path releases once after the try, so each exit releases exactly once.
  lock.attr("acquire")();
  py::object token;
  try {
    // The app is created lazily under the lock, so concurrent first calls build only one.
    if (mod("_app").is_none()) g_module.attr("_app") = make_app();
    py::object app = mod("_app");
    py::object scopes = mod("SCOPES");
    py::object bindings = mod("_bindings");
    // An identity with no binding goes straight to the device flow, even if the cache holds
    // accounts.
    py::object bound = bindings.attr("get")(identity);
    if (!bound.is_none()) {
      py::object account = py::none();
      // Only the account whose home_account_id equals this identity's binding is eligible. If that
      // account has left the cache, the code falls through to the device flow.
      for (auto acc : app.attr("get_accounts")()) {
        if (py::reinterpret_borrow<py::object>(acc).attr("get")("home_account_id").equal(bound)) {
          account = py::reinterpret_borrow<py::object>(acc);
          break;
        }
      }
      if (!account.is_none()) {
        g_log.debug("Attempting silent token acquisition for %s", account["username"]);
        py::object result = app.attr("acquire_token_silent")(scopes, "account"_a = account);
        // A None result, or one without access_token, leaves token null and falls through to the
        // device flow.
        if (!result.is_none() && qm::truth(result) && result.contains("access_token")) {
          g_log.info("Reused token for %s", account["username"]);
          token = result["access_token"];
        }
      }
    }
    // token is still a null handle when no silent attempt succeeded.
    if (!token) {
      g_log.info("Starting device code flow for scopes: %s", py::str(py::repr(scopes)));
      py::object flow = app.attr("initiate_device_flow")("scopes"_a = scopes);
      if (!flow.contains("user_code")) {
        g_log.error("Device flow initiation failed: %s", py::str(flow));
        qm::raise(PyExc_RuntimeError, "Device flow error: " + qm::host::str(flow));
      }
      // The sign-in instructions go to standard output. The acquire call blocks until the user
      // finishes or the flow expires, and the lock is held throughout, so other callers wait.
      qm::host::print(qm::host::str(flow["message"]));
      py::object result = app.attr("acquire_token_by_device_flow")(flow);
      if (!result.contains("access_token")) {
        g_log.error("Device flow token error: %s", py::str(result));
        py::object desc = result.attr("get")("error_description");
        // error_description is preferred over the whole result when the result has one.
        qm::raise(PyExc_RuntimeError,
                  "Device flow token error: " + qm::host::str(desc.is_none() ? result : desc));
      }
      py::object claims = result.attr("get")("id_token_claims", py::dict());
      py::object user = claims.attr("get")("preferred_username", "<unknown>");
      g_log.info("Acquired new token for %s", py::str(user));
      // The binding is set only when client_info decodes. Without it the token is still returned,
      // but the next call for this identity starts a new device flow. A new binding replaces any
      // earlier one.
      py::object home = home_account_id(result);
      if (!home.is_none()) bindings[identity] = home;
      token = result["access_token"];
    }
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return token;
}

// ---------------------------------------------------------------------------
// Requests

py::dict one(const char* key, py::object value) {
  py::dict out;
  out[key] = value;
  return out;
}

// Prefix test: rfind from position 0 can only match at the start.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// "." and ".." segments of a path (percent-decoded, before any query or fragment).
bool has_dot_segment(const std::string& path) {
  static qm::Lazy unquote("urllib.parse", "unquote");
  // The path is cut at the first "?" or "#", split on "/", and each segment is percent-decoded.
  // For example, "me/%2E%2E/x" has a ".." segment and returns true, "me/..x" returns false, and
  // empty segments from "//" pass.
  std::string p = path.substr(0, path.find_first_of("?#"));
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string seg = py::str(unquote(p.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
    if (seg == "." || seg == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

py::object to_record(const py::object& raw) {
  py::object cls = mod("EntraInput");
  // An EntraInput instance is used as it is.
  if (py::isinstance(raw, cls)) {
    g_log.debug("Using passed EntraInput: %s", py::str(py::repr(raw)));
    return raw;
  }
  py::object value = raw;
  if (PyUnicode_Check(raw.ptr())) {
    py::object trimmed = raw.attr("strip")();
    // A string that does not start with "{" after trimming becomes a GET of that trimmed text, so
    // " me/messages " becomes GET me/messages. Otherwise the untrimmed string is parsed as JSON.
    if (!qm::truth(trimmed.attr("startswith")("{"))) {
      py::object rec = cls("method"_a = "GET", "path"_a = trimmed);
      g_log.debug("Wrapped raw string into EntraInput: %s", py::str(py::repr(rec)));
      return rec;
    }
    value = qm::host::json_loads(raw);
  }
  static qm::Lazy mapping_t("collections.abc", "Mapping");
  // A JSON array or number raises TypeError here, which the caller turns into an error dict.
  if (!py::isinstance(value, mapping_t.get()))
    qm::raise(PyExc_TypeError,
              "EntraInput() argument after ** must be a mapping, not " + qm::host::type_name(value));
  // The mapping is copied into a dict for ** expansion, and EntraInput validates the fields.
  py::object rec = cls(**py::dict(value));
  g_log.debug("Parsed JSON into EntraInput: %s", py::str(py::repr(rec)));
  return rec;
}

py::object make_entra_request(qm::Args& a) {
  static qm::Lazy get_config_param("quillmere.agents.tools", "get_config_param");
  static qm::Lazy http_error("requests.exceptions", "HTTPError");
  py::object raw = a[0], config = a[1];
  g_log.info("make_entra_request invoked");

  // Both handles start null. A set failure means early return, and every failure below is returned
  // as an {"error": ...} dict rather than raised.
  py::object rec, failure;
  qm::catch_ordinary([&] { rec = to_record(raw); },
                     [&](py::object exc) {
                       const std::string text = qm::host::str(exc);
                       g_log.log_exc(qm::level::ERROR, exc, "Failed to parse input: %s", py::str(text));
                       failure = one("error", py::str("Invalid input for EntraInput: " + text));
                     });
  if (failure) return failure;

  py::object method = rec.attr("method").attr("upper")();
  const std::string m = py::str(method);
  // The method is upper-cased first, so "patch" is accepted while HEAD is rejected.
  if (m != "GET" && m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") {
    g_log.error("Unsupported HTTP method: %s", method);
    return one("error", py::str("Unsupported HTTP method: " + m));
  }

  std::string path = py::str(rec.attr("path"));
  // Leading slashes are removed, so "//me/x" becomes "me/x" and a path of only slashes becomes
  // empty.
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
  if (starts_with(path, "users/") || starts_with(path, "https://")) {
    const size_t cut = path.find("/v1.0/");
    // Keeps only what follows "/v1.0/" (six characters), so "users/u1/v1.0/me/events" becomes
    // "me/events". A path without that marker is left unchanged.
    if (cut != std::string::npos) path = path.substr(cut + 6);
    g_log.debug("Stripped full users path to: %s", path);
  }
  // Any other path is prefixed, so "messages" becomes "me/messages" and an empty path becomes
  // "me/".
  if (!starts_with(path, "me/")) {
    path = "me/" + path;
    g_log.debug("Prefixed path with 'me/': %s", path);
  }
  // The check runs after prefixing, so "../users/x" becomes "me/../users/x" and is rejected.
  if (has_dot_segment(path)) {
    g_log.error("Invalid Graph path: %s", path);
    return one("error", py::str("Invalid Graph path: " + path));
  }
  std::string base = setting_text("MS.GRAPH_BASE_URL", kDefaultGraphBase);
  // The base always ends with a slash; an empty setting becomes "/".
  if (base.empty() || base.back() != '/') base += "/";
  const std::string url = base + path;
  g_log.info("Prepared URL: %s %s", method, url);

  py::object org = get_config_param(config, "org_id"), user = get_config_param(config, "user_id");
  // Calls without a user share one identity, whatever organisation they name.
  const bool has_user = !user.is_none() && qm::truth(user);
  // org "o1" with user "u1" gives ("o1", "u1"), and a user without an org gives ("", "u1"). With
  // no user the identity is ("", "") whatever the org.
  py::tuple identity = has_user ? py::make_tuple(org.is_none() ? py::str("") : py::str(org), py::str(user))
                                : py::make_tuple(py::str(""), py::str(""));
  py::object token;
  qm::catch_ordinary(
      [&] {
        // The token function is looked up on the module. An empty token raises, and the handler
        // returns that as an error dict.
        token = mod("get_delegated_token")("identity"_a = identity);
        g_log.debug("Token length: %s", py::len(token));
        if (!qm::truth(token)) qm::raise(PyExc_RuntimeError, "no token");
      },
      [&](py::object exc) {
        failure = one("error", py::str("Token acquisition error: " + qm::host::str(exc)));
      });
  if (failure) return failure;

  py::dict headers;
  headers["Authorization"] = py::str("Bearer ") + py::str(token);
  headers["Content-Type"] = "application/json";
  // Only a masked copy of the headers is logged.
  g_log.debug("Headers: %s", py::str(qm::core::mask_secrets(headers)));
  py::object params = rec.attr("query_params"), body = rec.attr("body");
  g_log.debug("Query params: %s, Body: %s", py::str(params), py::str(body));

  py::object result;
  // The token text is listed so that exception text logged or returned below has it scrubbed.
  const std::vector<std::string> secrets{qm::host::str(token)};
  qm::catch_ordinary(
      [&] {
        static qm::Lazy request("requests", "request");
        // Empty params and body are sent as None so that requests leaves them out.
        py::object resp = request(method, url, "headers"_a = headers,
                                  "params"_a = qm::truth(params) ? params : py::none(),
                                  "json"_a = qm::truth(body) ? body : py::none(), "timeout"_a = kGraphTimeoutSeconds);
        g_log.info("HTTP %s \u2192 status %s", method, resp.attr("status_code"));
        try {
          resp.attr("raise_for_status")();
        } catch (py::error_already_set& e) {
          // Only an HTTPError becomes the error dict with status and body. Other exceptions are
          // rethrown to the outer handler.
          if (!e.matches(http_error.get())) throw;
          py::object exc = qm::exception_object(e);
          py::object text = resp.attr("text");
          g_log.error("Graph API error: %s: response: (%s)", py::str(exc), text);
          py::dict out;
          out["error"] = py::str(exc);
          out["status"] = resp.attr("status_code");
          out["body"] = text;
          result = out;
          return;
        }
        // A 204 has no body, so json() is never called for it.
        if (py::int_(resp.attr("status_code")).cast<int>() == 204) {
          result = one("message", py::str(kMinusNoContent));
          return;
        }
        py::object decoded = resp.attr("json")();
        g_log.debug("Response JSON: %s", py::str(decoded));
        // JSON null passes through as None. A list or scalar raises TypeError and ends up as a
        // scrubbed error dict.
        if (!decoded.is_none() && !PyDict_Check(decoded.ptr()))
          qm::raise(PyExc_TypeError, "Expected dict, got " + qm::host::type_name(decoded));
        result = decoded;
      },
      [&](py::object exc) {
        // Catches connection errors, timeouts, JSON decoding failures and the type check above,
        // logging them with the token scrubbed.
        qm::core::log_exception_scrubbed(g_log.obj(), qm::level::ERROR, "Unexpected error", py::tuple(), exc,
                                         secrets);
        result = one("error", py::str(qm::core::scrub_text(qm::host::str(exc), secrets)));
      });
  return result;
}

}  // namespace

PYBIND11_MODULE(badgegate, m) {
  qm::init_module(m);
  // Log masking is installed before anything in this module logs.
  qm::core::install_log_masking();
  // inc_ref keeps the module alive for the whole lifetime of the global handle.
  g_module = m.inc_ref();
  py::object config_t = qm::import_attr("quillmere.utils.config", "Config");
  qm::import("msal");
  m.attr("logger") = g_log.obj();
  py::object cfg = config_t();
  m.attr("CONFIG") = cfg;
  py::object client_id = cfg.attr("get")("MS.CLIENT_ID", py::none());
  py::object tenant_id = cfg.attr("get")("MS.TENANT_ID", py::none());
  m.attr("CLIENT_ID") = client_id;
  m.attr("TENANT_ID") = tenant_id;
  // Either id being None or falsy disables the tool.
  const bool missing = client_id.is_none() || !qm::truth(client_id) || tenant_id.is_none() || !qm::truth(tenant_id);
  m.attr("config_missing") = py::bool_(missing);
  py::list scopes;
  scopes.append("Mail.Read");
  scopes.append("Calendars.Read");
  m.attr("SCOPES") = scopes;
  if (missing) g_log.info("MS.CLIENT_ID and MS.TENANT_ID not set in configuration; badgegate disabled.");
  // One in-memory cache for all identities. The app stays None until the first token request.
  m.attr("_cache") = qm::import_attr("msal", "SerializableTokenCache")();
  m.attr("_app") = py::none();
  m.attr("_lock") = qm::import_attr("threading", "Lock")();
  m.attr("_bindings") = py::dict();  // caller identity -> home account id of its sign-in

  // identity is keyword-only.
  m.attr("get_delegated_token") = qm::make_function(
      m, "get_delegated_token", "(*, identity: Optional[tuple] = None) -> str", get_delegated_token,
      {.doc = "Acquire or reuse an access token via device code flow. Blocks on first call to have user sign in; "
              "then uses cache."});

  py::object str_t = builtin_type("str");
  py::object typing = py::module_::import("typing");
  py::object any_dict = typing.attr("Dict")[py::make_tuple(str_t, typing.attr("Any"))];
  m.attr("EntraInput") = qm::core::schema_model(m, "EntraInput", nullptr,
                                                {
                                                    {"method", str_t, {}, "HTTP method: GET, POST, etc."},
                                                    {"path", str_t, {}, "Graph API path, e.g. 'me/messages'"},
                                                    {"query_params", any_dict, {}, nullptr, true},
                                                    {"body", any_dict, {}, nullptr, true},
                                                });
  py::object runnable_config = qm::import_attr("langchain_core.runnables", "RunnableConfig");
  m.attr("make_entra_request") = qm::make_function(
      m, "make_entra_request", "(raw_input, config: RunnableConfig = None) -> Optional[dict]", make_entra_request,
      {.doc = "Execute a delegated Graph request under /me. Accepts EntraInput or JSON/dict/string.",
       .ns = py::dict("RunnableConfig"_a = runnable_config)});
  // The tool object exists only when both ids are set; otherwise the module has no badgegate
  // attribute.
  if (!missing) {
    m.attr("badgegate") = qm::import_attr("langchain_core.tools", "Tool")(
        "name"_a = "badgegate", "func"_a = m.attr("make_entra_request"),
        "description"_a = "Calls Microsoft Graph under /me using delegated device-code authentication");
  }
}
