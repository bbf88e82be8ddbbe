"""Every platform library imports in the project venv, and the cheap ones do one small real
thing offline. Heavier integrations (agents, vector stores, the renderer) have their own files."""

import contextlib
import importlib
import inspect
import io
import json
import threading
from datetime import datetime, timedelta
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

MODULES = [
    # LangChain 1.x, providers, LangGraph
    "langchain", "langchain.agents", "langchain_core", "langchain_core.prompts",
    "langchain_community", "langchain_classic", "langchain_classic.chains",
    "langchain_openai", "langchain_ollama", "langchain_xai", "langchain_google_genai",
    "langchain_milvus", "langchain_chroma", "langgraph", "langgraph.checkpoint.memory",
    # model clients, schemas, tokenizer, multi-agent library
    "openai", "pydantic", "tiktoken", "autogen",
    # storage and vectors
    "duckdb", "faiss", "numpy", "pyarrow", "chromadb", "onnxruntime", "tokenizers",
    "pymilvus", "milvus_lite", "pandas", "pytz", "psycopg2", "pyodbc",
    # web and documents
    "requests", "bs4", "lxml.html.clean", "lxml_html_clean", "requests_html", "pyppeteer",
    "PyPDF2", "pymupdf", "markdown", "pdfkit",
    # services and scheduling
    "serpapi", "msal", "awscli.clidriver", "crontab", "luigi",
]


@pytest.mark.parametrize("name", MODULES)
def test_module_imports(name):
    importlib.import_module(name)


def test_named_entry_points_exist():
    """The names the package is written against, at the paths it imports them from."""
    from langchain.agents import create_agent
    from langchain_classic.chains import LLMChain
    from langchain_core.prompts import PromptTemplate
    from langgraph.checkpoint.memory import MemorySaver
    from langchain_chroma import Chroma
    import autogen

    assert callable(create_agent) and callable(MemorySaver)
    assert PromptTemplate.from_template("Hi {name}").format(name="Ada") == "Hi Ada"
    assert LLMChain.__module__.startswith("langchain_classic.")
    assert "create_collection_if_not_exists" in inspect.signature(Chroma.__init__).parameters
    for attr in ("AssistantAgent", "UserProxyAgent", "ConversableAgent", "register_function"):
        assert hasattr(autogen, attr), attr
    assert inspect.iscoroutinefunction(autogen.ConversableAgent.a_initiate_chat)
    assert issubclass(autogen.AssistantAgent, autogen.ConversableAgent)


# ---- one small offline action per library -------------------------------------------------


def act_duckdb(tmp_path):
    import duckdb
    import pandas as pd

    assert duckdb.sql("select 40 + 2").fetchall() == [(42,)]
    # DuckDB 2.x: relations have no fetchone() (a relation keeps no result); connections do
    assert duckdb.connect().execute("select 1").fetchone() == (1,)
    frame = pd.DataFrame({"k": ["a", "b", "a"], "v": [1, 2, 3]})
    con = duckdb.connect(str(tmp_path / "t.duckdb"))
    con.register("frame", frame)  # pandas/numpy/pyarrow interplay
    rows = con.execute("select k, sum(v) from frame group by k order by k").fetchall()
    assert rows == [("a", 4), ("b", 2)]
    con.close()


def act_faiss(tmp_path):
    import faiss
    import numpy as np

    vectors = np.eye(4, dtype="float32")
    index = faiss.IndexFlatL2(4)
    index.add(vectors)
    distances, ids = index.search(np.array([[0.1, 0.9, 0.0, 0.0]], dtype="float32"), 2)
    assert ids[0][0] == 1 and distances[0][0] < distances[0][1]
    faiss.write_index(index, str(tmp_path / "i.faiss"))
    assert faiss.read_index(str(tmp_path / "i.faiss")).ntotal == 4


def act_pyarrow_numpy(tmp_path):
    import numpy as np
    import pyarrow as pa

    assert pa.array(np.arange(3)).to_numpy().tolist() == [0, 1, 2]


def act_pandas(tmp_path):
    import pandas as pd

    frame = pd.DataFrame({"k": ["x", "y", "x"], "v": [1.5, 2.0, 3.5]})
    assert frame.groupby("k")["v"].sum().to_dict() == {"x": 5.0, "y": 2.0}


def act_pytz(tmp_path):
    import pytz

    paris = pytz.timezone("Europe/Paris")
    assert paris.localize(datetime(2024, 7, 1, 12)).utcoffset() == timedelta(hours=2)
    assert paris.localize(datetime(2024, 1, 1, 12)).utcoffset() == timedelta(hours=1)


def act_markdown(tmp_path):
    import markdown

    assert markdown.markdown("# Title\n\n*x*") == "<h1>Title</h1>\n<p><em>x</em></p>"


def act_crontab(tmp_path):
    from crontab import CronTab

    tab = CronTab(tab="")
    job = tab.new(command="echo hi", comment="qm")
    job.setall("*/5 * * * *")
    assert job.is_valid()
    assert "*/5 * * * * echo hi # qm" in tab.render()


def act_msal(tmp_path):
    import msal

    cache = msal.SerializableTokenCache()
    assert isinstance(json.loads(cache.serialize()), dict)
    assert not cache.has_state_changed


def act_awscli(tmp_path):
    from awscli.clidriver import create_clidriver

    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        with pytest.raises(SystemExit) as exit_info:
            create_clidriver().main(["--version"])
    assert exit_info.value.code == 0
    assert out.getvalue().startswith("aws-cli/")


def act_bs4_lxml(tmp_path):
    from bs4 import BeautifulSoup

    soup = BeautifulSoup("<div><p class='a'>one</p><p>two</p></div>", "lxml")
    assert soup.select_one("p.a").text == "one" and len(soup.find_all("p")) == 2


def act_lxml_html_clean(tmp_path):
    from lxml.html.clean import Cleaner  # lxml forwards to lxml_html_clean

    cleaned = Cleaner(javascript=True).clean_html("<div><script>bad()</script><p>ok</p></div>")
    assert "script" not in cleaned and "<p>ok</p>" in cleaned


def act_requests_html_parse(tmp_path):
    from requests_html import HTML

    html = HTML(html="<ul><li><a href='/a'>A</a></li><li><a href='/b'>B</a></li></ul>")
    assert [e.text for e in html.find("li")] == ["A", "B"]
    assert html.links == {"/a", "/b"}


def act_pypdf2(tmp_path):
    from PyPDF2 import PdfReader, PdfWriter

    writer = PdfWriter()
    writer.add_blank_page(width=200, height=100)
    buffer = io.BytesIO()
    writer.write(buffer)
    buffer.seek(0)
    page = PdfReader(buffer).pages[0]
    assert (float(page.mediabox.width), float(page.mediabox.height)) == (200.0, 100.0)


def act_pymupdf(tmp_path):
    import pymupdf

    doc = pymupdf.open()
    doc.new_page().insert_text((72, 72), "quillmere smoke")
    data = doc.tobytes()
    assert "quillmere smoke" in pymupdf.open(stream=data, filetype="pdf")[0].get_text()


def act_pdfkit(tmp_path):
    import pdfkit  # drives Debian's wkhtmltopdf

    pdf = pdfkit.from_string("<h1>Hello</h1>", False, options={"quiet": ""})
    assert pdf.startswith(b"%PDF")


def act_psycopg2(tmp_path):
    import psycopg2
    import psycopg2.extensions as ext

    assert ext.parse_dsn("host=127.0.0.1 dbname=qm sslmode=verify-full") == {
        "host": "127.0.0.1", "dbname": "qm", "sslmode": "verify-full"}
    assert psycopg2.__libpq_version__ >= 120000


def act_pyodbc(tmp_path):
    import pyodbc  # unixODBC with Debian's PostgreSQL driver registered

    assert "PostgreSQL Unicode" in pyodbc.drivers()


def act_serpapi(tmp_path):
    from serpapi import GoogleSearch

    search = GoogleSearch({"q": "coffee", "api_key": "k"})
    assert search.params_dict["q"] == "coffee"


def act_openai_client(tmp_path):
    import openai

    client = openai.OpenAI(api_key="sk-test", base_url="http://127.0.0.1:9/v1", max_retries=0)
    assert str(client.base_url).startswith("http://127.0.0.1:9/v1")


def act_pydantic(tmp_path):
    import pydantic

    assert pydantic.VERSION.startswith("2.")
    Args = pydantic.create_model("Args", query=(str, ...), k=(int, 4))
    assert Args(query="q").k == 4
    assert Args.model_json_schema()["required"] == ["query"]
    with pytest.raises(pydantic.ValidationError):
        Args()


def act_luigi(tmp_path):
    import luigi

    target = tmp_path / "out.txt"

    class Write(luigi.Task):
        def output(self):
            return luigi.LocalTarget(str(target))

        def run(self):
            with self.output().open("w") as f:
                f.write("done")

    assert luigi.build([Write()], local_scheduler=True, log_level="ERROR")
    assert target.read_text() == "done"


ACTIONS = {name[len("act_"):]: fn for name, fn in globals().items() if name.startswith("act_")}


@pytest.mark.parametrize("name", sorted(ACTIONS))
def test_offline_action(name, tmp_path, no_network):
    ACTIONS[name](tmp_path)


@pytest.fixture
def page_server():
    """A loopback HTTP server answering every GET with one small page."""
    body = b"<html><head><title>T</title></head><body><a href='/next'>n</a></body></html>"

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_port}"
    server.shutdown()
    server.server_close()


def test_http_clients_over_loopback(page_server, no_network):
    import requests
    from requests_html import HTMLSession

    response = requests.get(page_server + "/", timeout=5)
    assert response.status_code == 200 and "<title>T</title>" in response.text

    with HTMLSession() as session:
        page = session.get(page_server + "/", timeout=5)
        assert page.html.find("title", first=True).text == "T"
        assert page.html.absolute_links == {page_server + "/next"}

