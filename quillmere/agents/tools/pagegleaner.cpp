// A web page taken apart into one record without markup: title, meta data,
// headings, paragraphs, links, images, lists and tables; on request after the
// page's scripts have run in headless Chromium.
//
// Rendering runs on an event loop and a browser of its own for each call (the
// renderer's default would need the thread's event loop and would take over the
// host's signal handlers). The browser reaches the network only through a proxy of
// ours for the call, which opens a connection only to an address that passes the
// public-address check.
#include "qm/core/mask.hpp"
#include "qm/core/netguard.hpp"
#include "qm/core/schemas.hpp"
#include "qm/core/settings.hpp"

namespace py = qm::py;
using namespace pybind11::literals;
using qm::core::builtin_type;

namespace {

const qm::Logger g_log("quillmere.agents.tools.pagegleaner");

const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/115.0.0.0 "
    "Safari/537.36";

const char* kDoc =
    "\n"
    "    Fetches a webpage and returns a structured JSON of its key components\n"
    "    (title, metadata, headings, paragraphs, links, images, lists, tables)\n"
    "    without the raw HTML markup.\n"
    "\n"
    "    Args:\n"
    "        url (str): The webpage URL to scrape.\n"
    "        headers (dict, optional): HTTP headers for the request.\n"
    "        timeout (int, optional): Request timeout in seconds.\n"
    "        render_js (bool, optional): Whether to render JavaScript content using requests-html.\n"
    "\n"
    "    Returns:\n"
    "        dict: A dictionary containing structured page content.\n"
    "    ";

// Gives the URL as text passed through scrub_text, and each log line that names the page uses it.
std::string shown(const py::object& url) { return qm::core::scrub_text(qm::host::str(url)); }

// The failure shape returned instead of the full record: a dict whose only key is "error". It is
// used both for a failed fetch and for a rendered page that came out empty.
py::dict error_record(py::object text) {
  py::dict out;
  out["error"] = text;
  return out;
}

// ---------------------------------------------------------------------------
// The browser

// Starts Chromium for one render on `loop` and hands it to the session. All of the
// browser's traffic (every page, popup, frame, worker and WebSocket) goes through
// `proxy`, loopback included; WebRTC may not send UDP outside it.
void attach_browser(py::object session, py::object loop, qm::core::GuardProxy& proxy) {
  // Resolved on the first render and then shared by later calls, because it is static.
  static qm::Lazy launch("pyppeteer", "launch");
  py::object exe = qm::core::setting("QM_CHROMIUM");
  // An unset setting and an empty or otherwise false one both fall back to the fixed Chromium
  // path.
  if (exe.is_none() || !qm::truth(exe)) exe = py::str("/usr/bin/chromium");
  py::list args;
  args.append("--no-sandbox");
  args.append("--proxy-server=" + proxy.address());
  // Chromium sends loopback requests straight out by default. This rule removes that exemption, so
  // loopback traffic also goes through the proxy and its checks.
  args.append("--proxy-bypass-list=<-loopback>");
  // QUIC runs over UDP, which the proxy cannot carry, so the browser keeps to TCP through it.
  args.append("--disable-quic");
  // WebRTC uses no UDP that bypasses the proxy (the browser's SOCKS5 client carries
  // none, so WebRTC falls back to TCP through it), and announces no host name over
  // mDNS. The launcher's own default list of disabled features is repeated here:
  // the browser reads only the last --disable-features.
  args.append("--webrtc-ip-handling-policy=disable_non_proxied_udp");
  args.append("--disable-features=site-per-process,WebRtcHideLocalIpsWithMdns,MediaRouter,DialMediaRouteProvider");
  // The same per-call loop both drives the launch and is handed to it. The browser's connection
  // therefore lives on the loop that the later render runs on.
  py::object browser = loop.attr("run_until_complete")(
      launch("executablePath"_a = exe, "headless"_a = true, "args"_a = args, "handleSIGINT"_a = false,
             "handleSIGTERM"_a = false, "handleSIGHUP"_a = false, "autoClose"_a = false, "loop"_a = loop));
  // Setting the session's loop and browser here makes the render use them, not a browser and loop
  // of the session's own making.
  session.attr("loop") = loop;
  session.attr("_browser") = browser;
  // The browser's DevTools port is on loopback: no page may reach it through the proxy.
  static qm::Lazy urlsplit("urllib.parse", "urlsplit");
  // The port of the browser's WebSocket endpoint, or None when the endpoint names no port.
  py::object devtools = urlsplit(browser.attr("wsEndpoint")).attr("port");
  if (!devtools.is_none()) proxy.refuse_local_port(devtools.cast<int>());
}

// Rendering path: the parsed page, or None when rendering failed before parsing.
py::object render_page(const py::object& url, const py::object& headers, const py::object& timeout) {
  // None tells the caller to fall back to a plain GET.
  py::object soup = py::none();
  qm::catch_ordinary(
      [&] {
        py::object session_t = qm::import_attr("requests_html", "HTMLSession");
        g_log.debug("Initializing JS rendering session");
        py::object session = session_t();
        py::object loop = qm::import_attr("asyncio", "new_event_loop")();
        // Built before the try block so that both the error path and the success path can stop it.
        qm::core::GuardProxy proxy(g_log.name());
        try {
          qm::core::guard_session(session);
          // The first GET fetches the raw page; the browser renders that fetched HTML afterwards.
          py::object resp = session.attr("get")(url, "headers"_a = headers, "timeout"_a = timeout);
          g_log.debug("JS GET %s returned status %s (%s bytes)", shown(url), resp.attr("status_code"),
                      py::len(resp.attr("content")));
          // The browser starts only after the GET has succeeded, so a failed fetch never launches
          // Chromium.
          attach_browser(session, loop, proxy);
          py::object html = resp.attr("html");
          html.attr("render")("timeout"_a = timeout);
          // The HTML after the scripts have run is parsed again with the same parser that the
          // plain path uses.
          soup = qm::import_attr("bs4", "BeautifulSoup")(html.attr("html"), "html.parser");
          g_log.debug("Parsed JS-rendered HTML into BeautifulSoup");
        } catch (...) {
          // An error while closing the session is swallowed so it cannot replace the exception
          // being rethrown. After that the proxy stops and the loop closes, in that order.
          qm::catch_ordinary([&] { session.attr("close")(); }, [](py::object) {});
          proxy.stop();
          loop.attr("close")();
          throw;
        }
        // The success path releases the same resources in the same order.
        qm::catch_ordinary([&] { session.attr("close")(); }, [](py::object) {});
        proxy.stop();
        loop.attr("close")();
      },
      [&](py::object exc) {
        // The exception text is scrubbed with the URL's own secrets before it is logged.
        g_log.log_exc(qm::level::ERROR, exc, "JS rendering failed for %s: %s", shown(url),
                      qm::core::scrub_text(qm::host::str(exc), qm::core::url_secrets(url)));
      });
  return soup;
}

// ---------------------------------------------------------------------------
// Extraction

py::object stripped(const py::handle& el) { return el.attr("get_text")("strip"_a = true); }

// Raises a TypeError such as "Argument 'url' has incorrect type (expected str, got int)".
[[noreturn]] void refuse_argument(const char* name, const char* expected, const py::object& value) {
  qm::raise(PyExc_TypeError, std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                                 ", got " + qm::host::type_name(value) + ")");
}

// a holds url, headers, timeout and render_js at indexes 0 to 3.
py::object scrape_webpage(qm::Args& a) {
  static qm::Lazy soup_t("bs4", "BeautifulSoup");
  py::object url = a[0], headers = a[1], timeout = a[2];
  // timeout and render_js are taken by the declared rules first; url and headers after them.
  if (!PyUnicode_CheckExact(url.ptr())) refuse_argument("url", "str", url);
  if (!headers.is_none() && !PyDict_CheckExact(headers.ptr())) refuse_argument("headers", "dict", headers);
  const bool render_js = a.truth(3);
  g_log.info("Scraping webpage: %s (render_js=%s)", shown(url), py::bool_(render_js));
  py::object hdrs = headers;
  // Caller headers replace the default completely and are not merged with it. For example,
  // headers={} or None sends only the browser-like User-Agent.
  if (hdrs.is_none() || py::len(hdrs) == 0) hdrs = py::dict("User-Agent"_a = kUserAgent);

  py::object soup = py::none();
  // When rendering fails, this falls through to the plain request below, and render_js stays true.
  if (render_js) soup = render_page(url, hdrs, timeout);
  if (soup.is_none()) {
    py::object resp;
    py::object failure;
    qm::catch_ordinary(
        [&] {
          py::dict kw("headers"_a = hdrs, "timeout"_a = timeout);
          resp = qm::core::guarded_request(py::str("GET"), url, kw);
          g_log.debug("HTTP GET %s returned status %s (%s bytes)", shown(url), resp.attr("status_code"),
                      py::len(resp.attr("content")));
          // A 4xx or 5xx status raises here, so the handler turns it into an error record.
          resp.attr("raise_for_status")();
        },
        [&](py::object exc) {
          const std::string text = qm::host::str(exc);
          g_log.log_exc(qm::level::ERROR, exc, "Failed to fetch %s: %s", shown(url),
                        qm::core::scrub_text(text, qm::core::url_secrets(url)));
          // The record keeps the exception text exactly as str() gives it; only the log line is
          // scrubbed.
          failure = error_record(py::str(text));
        });
    // failure stays a null handle unless the handler ran, so it tests false on success.
    if (failure) return failure;
    soup = soup_t(resp.attr("text"), "html.parser");
    g_log.debug("Parsed HTML content into BeautifulSoup");
  }

  py::object title = py::none();
  py::object title_el = soup.attr("find")("title");
  if (!title_el.is_none()) {
    // .string is None when the title tag holds more than one child. In that case, or when it is
    // empty, title stays None.
    py::object s = title_el.attr("string");
    if (!s.is_none() && qm::truth(s)) title = s.attr("strip")();
  }
  g_log.debug("Extracted title: %s", title);

  py::object description = py::none(), keywords = py::none();
  py::object head = soup.attr("find")("head");
  if (!head.is_none()) {
    // Looks only inside head, at the first meta tag with that name. A missing tag or empty content
    // gives None.
    auto meta = [&](const char* name) -> py::object {
      py::object el = head.attr("find")("meta", "attrs"_a = py::dict("name"_a = name));
      if (el.is_none()) return py::none();
      py::object content = el.attr("get")("content");
      if (content.is_none() || !qm::truth(content)) return py::none();
      return content.attr("strip")();
    };
    description = meta("description");
    keywords = meta("keywords");
  }
  g_log.debug("Extracted meta_description: %s, meta_keywords: %s", description, keywords);

  py::list headings;
  // Passing a list of names returns the headings of every level in document order. Their level is
  // the tag name, for example "h2".
  for (auto el : soup.attr("find_all")(py::list(py::make_tuple("h1", "h2", "h3", "h4", "h5", "h6")))) {
    py::object text = stripped(el);
    if (py::len(text) == 0) continue;
    py::dict entry;
    entry["level"] = el.attr("name");
    entry["text"] = text;
    headings.append(entry);
  }
  g_log.debug("Found %s heading elements", py::len(headings));

  py::list paragraphs;
  for (auto el : soup.attr("find_all")("p")) {
    py::object text = stripped(el);
    if (py::len(text) > 0) paragraphs.append(text);
  }
  g_log.debug("Found %s paragraphs", py::len(paragraphs));

  // This check only applies when render_js was asked for, even if rendering failed and the plain
  // page was parsed. For example, a page with no title, headings or paragraphs yields the error
  // record and not an empty record.
  if (render_js && (title.is_none() || py::len(title) == 0) && py::len(headings) == 0 && py::len(paragraphs) == 0) {
    g_log.warning("JS-rendered page appears empty; returning error sentinel for caller to skip");
    return error_record(py::str("Empty content after JS rendering"));
  }

  py::list links;
  // Only anchors that carry an href are kept. Unlike paragraphs, their text may be empty.
  for (auto el : soup.attr("find_all")("a", "href"_a = true)) {
    py::dict entry;
    entry["href"] = el["href"];
    entry["text"] = stripped(el);
    links.append(entry);
  }
  g_log.debug("Found %s links", py::len(links));

  py::list images;
  for (auto el : soup.attr("find_all")("img", "src"_a = true)) {
    py::dict entry;
    entry["src"] = el["src"];
    // get gives None when the image has no alt attribute.
    entry["alt"] = el.attr("get")("alt");
    images.append(entry);
  }
  g_log.debug("Found %s images", py::len(images));

  py::list lists;
  for (auto el : soup.attr("find_all")(py::list(py::make_tuple("ul", "ol")))) {
    py::list items;
    // The search for li is recursive, so an outer list also collects the items of lists nested in
    // it. A list whose items are all empty is still recorded, with an empty items list.
    for (auto li : el.attr("find_all")("li")) {
      py::object text = stripped(li);
      if (py::len(text) > 0) items.append(text);
    }
    py::dict entry;
    entry["type"] = el.attr("name");
    entry["items"] = items;
    lists.append(entry);
  }
  g_log.debug("Found %s lists", py::len(lists));

  py::list tables;
  for (auto table : soup.attr("find_all")("table")) {
    py::list rows;
    // Rows without th or td cells are dropped, and so are tables left with no rows. A nested
    // table's rows also appear in the table that encloses it.
    for (auto tr : table.attr("find_all")("tr")) {
      py::list cells;
      for (auto cell : tr.attr("find_all")(py::list(py::make_tuple("th", "td")))) cells.append(stripped(cell));
      if (py::len(cells) > 0) rows.append(cells);
    }
    if (py::len(rows) > 0) tables.append(rows);
  }
  g_log.debug("Found %s tables", py::len(tables));

  g_log.info("Completed scraping and structuring content for %s", shown(url));
  // Every key is present on success, with None or an empty list where the page had nothing.
  py::dict out;
  out["url"] = url;
  out["title"] = title;
  out["meta_description"] = description;
  out["meta_keywords"] = keywords;
  out["headings"] = headings;
  out["paragraphs"] = paragraphs;
  out["links"] = links;
  out["images"] = images;
  out["lists"] = lists;
  out["tables"] = tables;
  return out;
}

}  // namespace

PYBIND11_MODULE(pagegleaner, m) {
  qm::init_module(m);
  // Installed at import, before any of the module's log lines are written.
  qm::core::install_log_masking();
  m.attr("logger") = g_log.obj();
  py::object str_t = builtin_type("str"), int_t = builtin_type("int"), bool_t = builtin_type("bool");
  py::object typing = py::module_::import("typing");
  // The schema's defaults (timeout 10, render_js false) match the signature given to the function
  // below.
  m.attr("WebPageScraperInput") = qm::core::schema_model(
      m, "WebPageScraperInput", "\n    Input schema for the scrape_webpage tool.\n    ",
      {
          {"url", str_t, {}, "The URL of the webpage to scrape (e.g., 'https://example.com')."},
          {"headers", qm::core::optional_of(typing.attr("Dict")[py::make_tuple(str_t, str_t)]), py::none(),
           "Optional HTTP headers to include in the request."},
          {"timeout", int_t, py::int_(10), "Timeout in seconds for the HTTP request (default: 10)."},
          {"render_js", bool_t, py::bool_(false),
           "Whether to render JavaScript before scraping. Requires 'requests-html' and a Chromium backend."},
      });
  m.attr("scrape_webpage") = qm::make_function(
      m, "scrape_webpage",
      "(url, headers=None, timeout: int = 10, render_js: bool = False) -> Dict[str, Any]",
      scrape_webpage, {.doc = kDoc});
  py::object structured = qm::import_attr("langchain_core.tools", "StructuredTool");
  // The tool is registered under the name "webpage_scraper", and its arguments are validated
  // against the input schema built above.
  m.attr("pagegleaner") = structured.attr("from_function")(
      "func"_a = m.attr("scrape_webpage"), "name"_a = "webpage_scraper",
      "description"_a = "Scrape a webpage and return its structured content (title, headings, paragraphs, links, "
                        "images, lists, tables) in JSON format. Supports JavaScript rendering when needed via the "
                        "render_js flag.",
      "args_schema"_a = m.attr("WebPageScraperInput"));
}
