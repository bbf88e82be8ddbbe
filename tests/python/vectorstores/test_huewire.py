"""The Chroma client: construction in local and remote mode, collection names, the store memo,
deterministic ids, retention, and the module's smoke test of a Chroma server."""
import hashlib
import logging
import os
import re
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from fakes.chroma_proxy import ChromaProxy

TAG = "sentence-transformers_all-MiniLM-L6-v2"
GLOBAL = f"global_memory__{TAG}"
ACME = f"acme_memory__{TAG}"
LOGGER = "quillmere.vectorstores.providers.huewire"
TS = "created_at_ts"
DAY = 86400.0


def names(client):
    return sorted(c.name for c in client.list_collections())


def messages(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


class Counting:
    """A database client that counts get_or_create_collection (and can refuse it)."""

    def __init__(self, real, refuse=False):
        self.real = real
        self.refuse = refuse
        self.created = []

    def get_or_create_collection(self, name, **kwargs):
        self.created.append(name)
        if self.refuse:
            raise RuntimeError("refused")
        return self.real.get_or_create_collection(name, **kwargs)

    def __getattr__(self, name):
        return getattr(self.real, name)


# --------------------------------------------------------------------------- both modes


def test_construction_opens_the_store_once_with_its_default_collection(chroma_mode, client_cls, caplog, tmp_path):
    caplog.set_level(logging.INFO, logger=LOGGER)
    client = client_cls()
    assert client_cls(persist_directory=str(tmp_path / "elsewhere")) is client
    assert client._initialized is True and client.model_tag == TAG
    assert client._server_embedding_function is None
    assert names(client.client) == [GLOBAL]
    assert not (tmp_path / "elsewhere").exists()
    first = messages(caplog)[0]
    if chroma_mode == "local":
        assert first == f"Chroma: local persistent path={tmp_path / 'store'}"
    else:
        assert re.fullmatch(r"Chroma: remote 127\.0\.0\.1:\d+ ssl=False", first)
    assert "Chroma embeddings (server): SentenceTransformer model: sentence-transformers/all-MiniLM-L6-v2" in messages(caplog)
    for bad in [lambda: client_cls(str(tmp_path)), lambda: client_cls(persist_directory=5)]:
        with pytest.raises(TypeError):
            bad()


@pytest.mark.parametrize(
    "kwargs, env, expected",
    [
        ({}, None, GLOBAL),
        ({"org_id": ""}, None, GLOBAL),
        ({"org_id": None, "collection": None}, None, GLOBAL),
        ({"org_id": "acme"}, None, ACME),
        ({"org_id": "acme", "collection": "docs"}, None, "docs"),
        ({}, "team", f"team__{TAG}"),
        ({"org_id": ""}, "team", f"team__{TAG}"),
        ({"org_id": "acme"}, "team", ACME),
        ({"collection": "docs"}, "team", "docs"),
    ],
)
def test_store_names(chroma_mode, client_cls, monkeypatch, kwargs, env, expected):
    client = client_cls()
    if env:
        monkeypatch.setenv("CHROMA_COLLECTION_NAME", env)
    store = client.as_vectorstore(**kwargs)
    assert store._collection.name == expected
    assert expected in names(client.client)
    assert store._client is client.client and store.embeddings is None


def test_stores_embed_with_the_collections_own_embedder(chroma_mode, client_cls):
    store = client_cls().as_vectorstore(org_id="acme")
    texts = {"cat": "The cat sat on the mat.", "stocks": "Stock prices fell sharply today.",
             "kitten": "A kitten is a young cat."}
    assert store.add_texts(list(texts.values()), metadatas=[{"k": k} for k in texts], ids=list(texts)) == list(texts)
    assert [d.metadata["k"] for d in store.similarity_search("a young cat", k=1)] == ["kitten"]
    assert len(store._collection.get(ids=["cat"], include=["embeddings"])["embeddings"][0]) == 384


def test_memo_returns_one_store_per_argument_set_and_drops_the_oldest(chroma_mode, client_cls):
    client = client_cls()
    counting = client.client = Counting(client.client)
    first = client.as_vectorstore(org_id="acme")
    assert client.as_vectorstore(org_id="acme") is first
    assert counting.created == [ACME]
    # The arguments as passed are the key: an explicit default is another entry.
    spelled_out = client.as_vectorstore(org_id="acme", collection=None)
    assert spelled_out is not first and counting.created == [ACME, ACME]
    for i in range(127):
        client.as_vectorstore(org_id=f"o{i}", collection="shared")
    assert client.as_vectorstore(org_id="acme", collection=None) is spelled_out  # still held (128 entries)
    client.as_vectorstore(org_id="o127", collection="shared")  # drops the least recently used: first
    assert len(counting.created) == 2 + 128
    again = client.as_vectorstore(org_id="acme")
    assert again is not first and counting.created[-1] == ACME


def test_memo_keeps_a_store_whose_collection_could_not_be_created(client_cls, configure, tmp_path, caplog):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    client = client_cls()
    client.client.get_or_create_collection("docs")
    counting = client.client = Counting(client.client, refuse=True)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    store = client.as_vectorstore(collection="docs")
    assert store._collection.name == "docs"
    assert "Chroma: get_or_create_collection(docs) failed: refused" in messages(caplog)
    assert client.as_vectorstore(collection="docs") is store and counting.created == ["docs"]


def test_memo_keeps_the_name_its_first_call_chose(client_cls, configure, tmp_path, monkeypatch):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    client = client_cls()
    monkeypatch.setenv("CHROMA_COLLECTION_NAME", "team")
    store = client.as_vectorstore()
    monkeypatch.setenv("CHROMA_COLLECTION_NAME", "other")
    assert client.as_vectorstore() is store and store._collection.name == f"team__{TAG}"
    assert client.as_vectorstore(org_id="")._collection.name == f"other__{TAG}"


@pytest.mark.parametrize("kwargs", [{"collection": "ab"}, {"collection": ""}, {"collection": "a b c"}])
def test_a_store_that_cannot_be_built_raises_and_is_not_memoised(client_cls, configure, tmp_path, caplog, kwargs):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    client = client_cls()
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(Exception) as err:
        client.as_vectorstore(**kwargs)
    assert not isinstance(err.value, TypeError)
    assert client_cls.as_vectorstore.cache_info().currsize == 0
    assert any(m.startswith("Chroma: get_or_create_collection(") for m in messages(caplog))


@pytest.mark.parametrize("call", [lambda c: c.as_vectorstore("acme"), lambda c: c.as_vectorstore(org_id=5),
                                  lambda c: c.as_vectorstore(collection=["x"])])
def test_store_arguments_are_checked(client_cls, configure, tmp_path, call):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    with pytest.raises(TypeError):
        call(client_cls())


# --------------------------------------------------------------------------- construction rules


@pytest.mark.parametrize(
    "configured, env, created, default_store",
    [
        ("cfg", None, f"cfg__{TAG}", GLOBAL),
        ("  cfg ", "team", f"cfg__{TAG}", f"team__{TAG}"),
        (None, "team", f"team__{TAG}", f"team__{TAG}"),
        ("", " team ", f"team__{TAG}", f" team __{TAG}"),
    ],
)
def test_default_collection_names(client_cls, configure, tmp_path, monkeypatch, configured, env, created,
                                  default_store):
    chroma = {} if configured is None else {"COLLECTION_NAME": configured}
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"), CHROMA=chroma)
    if env is not None:
        monkeypatch.setenv("CHROMA_COLLECTION_NAME", env)
    client = client_cls()
    assert names(client.client) == [created]
    if default_store.strip() == default_store:
        assert client.as_vectorstore()._collection.name == default_store
    else:  # an untrimmed variable gives a name Chroma refuses
        with pytest.raises(Exception):
            client.as_vectorstore()


def test_a_default_collection_that_cannot_be_created_is_logged_and_construction_completes(
        client_cls, configure, tmp_path, caplog):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"), CHROMA={"COLLECTION_NAME": "   "})
    caplog.set_level(logging.INFO, logger=LOGGER)
    client = client_cls()
    assert client._initialized is True and names(client.client) == []
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith("ChromaDBClient: get_or_create_collection failed: ")
    assert f"__{TAG}" in errors[0]


def test_local_directory_choice(client_cls, configure, tmp_path, monkeypatch):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "configured"))
    client_cls(persist_directory=str(tmp_path / "given" / "deep"))
    assert (tmp_path / "given" / "deep" / "chroma.sqlite3").is_file()
    assert not (tmp_path / "configured").exists()

    client_cls._instance = None
    configure()
    monkeypatch.setenv("CHROMADB_PERSIST_DIR", f"  {tmp_path / 'from-env'}  ")  # a flat key: the environment
    client_cls()
    assert (tmp_path / "from-env" / "chroma.sqlite3").is_file()


@pytest.mark.parametrize(
    "setup, error",
    [
        (lambda tmp: ({}, None), ValueError),
        (lambda tmp: ({"CHROMADB_PERSIST_DIR": str(tmp / "configured")}, "   "), ValueError),
        (lambda tmp: ({"CHROMADB_PERSIST_DIR": "  "}, None), ValueError),
        (lambda tmp: ({"CHROMADB_PERSIST_DIR": str(tmp / "a-file")}, None), OSError),
        (lambda tmp: ({"CHROMADB_PERSIST_DIR": str(tmp / "not-a-db")}, None), Exception),
        (lambda tmp: ({"CHROMA": {"URL": "http://127.0.0.1:99999"}}, None), ValueError),
        (lambda tmp: ({"CHROMA": {"URL": "https://user:secret@127.0.0.1:port"}}, None), ValueError),
    ],
)
def test_construction_failures_leave_the_client_unconfigured(client_cls, configure, tmp_path, setup, error):
    (tmp_path / "a-file").write_text("x")
    (tmp_path / "not-a-db").mkdir()
    (tmp_path / "not-a-db" / "chroma.sqlite3").write_text("this is not a database")
    values, persist_directory = setup(tmp_path)
    configure(**values)
    with pytest.raises(error) as err:
        client_cls(persist_directory=persist_directory)
    assert "secret" not in str(err.value)
    if "URL" in str(values):
        assert "CHROMA.URL has an invalid port" in str(err.value)
    instance = client_cls._instance
    assert instance is not None and not getattr(instance, "_initialized", False)
    # The next construction runs again, on the same object.
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "fixed"))
    assert client_cls() is instance and instance._initialized is True
    assert names(instance.client) == [GLOBAL]


@pytest.mark.parametrize(
    "url, shown",
    [
        ("127.0.0.1:{closed}", "127.0.0.1:{closed} ssl=True"),
        ("HTTP://LOCALHOST:{closed}/", "localhost:{closed} ssl=False"),
        ("http://:{closed}", "localhost:{closed} ssl=False"),
        ("https://127.0.0.1", "127.0.0.1:443 ssl=True"),
        ("http://127.0.0.1", "127.0.0.1:80 ssl=False"),
        ("http://127.0.0.1:0", "127.0.0.1:80 ssl=False"),
        ("  ftp://127.0.0.1:{closed}  ", "127.0.0.1:{closed} ssl=False"),
    ],
)
def test_remote_address_rules(client_cls, configure, caplog, url, shown):
    closed = free_port()
    configure(CHROMA={"URL": url.format(closed=closed)})
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(Exception, match="(?i)connect"):
        client_cls()
    assert messages(caplog) == ["Chroma: remote " + shown.format(closed=closed)]
    assert not getattr(client_cls._instance, "_initialized", False)


def test_blank_url_means_local_mode(client_cls, configure, tmp_path, caplog):
    configure(CHROMA={"URL": "   "}, CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    caplog.set_level(logging.INFO, logger=LOGGER)
    client_cls()
    assert messages(caplog)[0] == f"Chroma: local persistent path={tmp_path / 'store'}"


@pytest.mark.parametrize(
    "headers, sent",
    [
        (None, None),
        ({"User-Agent": "x", "X-Trace": 7}, "7"),
        ('{"X-Trace": "7"}', None),  # text, even JSON text, is ignored
    ],
)
def test_configured_headers_reach_the_server(chroma_server, client_cls, configure, headers, sent):
    with ChromaProxy(chroma_server.host, chroma_server.port) as proxy:
        chroma = {"URL": f"http://{proxy.host}:{proxy.port}"}
        if headers is not None:
            chroma["HEADERS"] = headers
        configure(CHROMA=chroma)
        client = client_cls()
        client.as_vectorstore(org_id="hdr")
        assert proxy.requests
        assert {r.headers.get("x-trace") for r in proxy.requests} == {sent}


# --------------------------------------------------------------------------- deterministic ids


@pytest.mark.parametrize(
    "args, joined",
    [
        (("ab", "c", None), "abc"),
        (("a", "bc", None), "abc"),
        (("abc", None, ""), "abc"),
        (("", None, None), ""),
        (("café", "ü", "組織"), "caféü組織"),
    ],
)
def test_deterministic_id(client_cls, args, joined):
    expected = hashlib.sha256(joined.encode("utf-8")).hexdigest()
    assert client_cls.get_deterministic_id(*args) == expected
    assert client_cls.get_deterministic_id(text=args[0], user_id=args[1], org_id=args[2]) == expected


@pytest.mark.parametrize("args", [("abc",), ("abc", None), (5, None, None), ("a", 5, None), ("a", None, b"o")])
def test_deterministic_id_refuses_missing_and_mistyped_arguments(client_cls, args):
    with pytest.raises(TypeError):
        client_cls.get_deterministic_id(*args)


# --------------------------------------------------------------------------- retention


def add_timed(collection, records):
    """records: (id, age in days or None for no numeric time)."""
    now = time.time()
    metadatas = []
    for rid, age in records:
        md = {"created_at": "2001-01-01T00:00:00+00:00", "rid": rid}
        if age is not None:
            md[TS] = now - age * DAY
        metadatas.append(md)
    collection.add(ids=[r for r, _ in records], documents=[f"text {r}" for r, _ in records], metadatas=metadatas,
                   embeddings=[[0.1, float(i)] for i in range(len(records))])


def ids_of(collection):
    return sorted(collection.get(include=[])["ids"])


@pytest.mark.parametrize(
    "days, kept",
    [
        (90, ["day1", "day2.5", "day89", "untimed"]),
        (2.9, ["day1", "untimed"]),  # 2.9 days count as 2
        (0, ["untimed"]),
        (-1, ["untimed"]),
    ],
)
def test_purge_removes_expired_records_in_every_collection(chroma_mode, client_cls, caplog, days, kept):
    client = client_cls()
    ours = client.client.get_or_create_collection(ACME)
    foreign = client.client.get_or_create_collection("someone_elses")
    records = [("day1", 1), ("day2.5", 2.5), ("day89", 89), ("day91", 91), ("day400", 400), ("untimed", None)]
    add_timed(ours, records)
    add_timed(foreign, records)
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert client.purge_expired(days) is None
    assert ids_of(ours) == kept and ids_of(foreign) == kept
    lines = {m.split(" lost ")[0]: m for m in messages(caplog, logging.INFO) if m.startswith("Chroma purge: ")}
    lost = len(records) - len(kept)
    for name in (ACME, "someone_elses", GLOBAL):
        n_lost, n_kept = (0, 0) if name == GLOBAL else (lost, 1)
        assert re.fullmatch(
            rf"Chroma purge: collection {name} lost {n_lost} records created before \S+; "
            rf"kept {n_kept} records without a numeric creation time", lines[f"Chroma purge: collection {name}"])


def test_purge_default_and_argument_types(client_cls, configure, tmp_path):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    client = client_cls()
    ours = client.client.get_or_create_collection(ACME)
    add_timed(ours, [("day89", 89), ("day91", 91)])
    for bad in ("3", None, [3]):
        with pytest.raises(TypeError):
            client.purge_expired(bad)
    assert ids_of(ours) == ["day89", "day91"]
    client.purge_expired()
    assert ids_of(ours) == ["day89"]
    client.purge_expired(retention_days=88)
    assert ids_of(ours) == []


class FailingDelete:
    def __init__(self, real):
        self.real = real

    def delete(self, **kwargs):
        raise RuntimeError("delete refused")

    def __getattr__(self, name):
        return getattr(self.real, name)


def test_purge_goes_on_past_a_failing_collection_and_reports_it(client_cls, configure, tmp_path, caplog):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    client = client_cls()
    a = client.client.get_or_create_collection("aaa")
    b = client.client.get_or_create_collection("bbb")
    add_timed(a, [("old", 100)])
    add_timed(b, [("old", 100), ("new", 1)])
    real = client.client

    class Listing(Counting):
        def list_collections(self):
            return [FailingDelete(a), b]

    client.client = Listing(real)
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(RuntimeError, match=r"1 of 2 collections could not be purged: \['aaa'\]") as err:
        client.purge_expired(90)
    assert str(err.value.__cause__) == "delete refused"
    assert ids_of(a) == ["old"] and ids_of(b) == ["new"]
    assert "Chroma purge: collection aaa could not be purged: delete refused" in messages(caplog)


def test_purge_fails_when_the_collections_cannot_be_listed(client_cls, configure, tmp_path):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    client = client_cls()
    ours = client.client.get_or_create_collection(ACME)
    add_timed(ours, [("old", 100)])

    class Broken(Counting):
        def list_collections(self):
            raise ConnectionError("database unreachable")

    client.client = Broken(client.client)
    with pytest.raises(ConnectionError):
        client.purge_expired(90)
    assert ids_of(ours) == ["old"]


# --------------------------------------------------------------------------- a local store in a new process


def run_python(code, cwd, **env):
    full = dict(os.environ, **env)
    full.pop("QM_CONFIG", None)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300, cwd=cwd, env=full)


def test_local_store_keeps_its_records_across_processes(tmp_path):
    store_dir = str(tmp_path / "store")
    write = run_python("""
        from quillmere.vectorstores.providers.huewire import ChromaDBClient
        store = ChromaDBClient().as_vectorstore(org_id="acme")
        store.add_texts(["The cat sat on the mat.", "Stock prices fell sharply today."],
                        metadatas=[{"k": "cat"}, {"k": "stocks"}], ids=["cat", "stocks"])
        print("written")
    """, tmp_path, CHROMADB_PERSIST_DIR=store_dir)
    assert write.returncode == 0, write.stderr
    read = run_python("""
        from quillmere.vectorstores.providers.huewire import ChromaDBClient
        client = ChromaDBClient()
        store = client.as_vectorstore(org_id="acme")
        print(sorted(c.name for c in client.client.list_collections()))
        print(store._collection.count(), store.similarity_search("stock market", k=1)[0].metadata["k"])
    """, tmp_path, CHROMADB_PERSIST_DIR=store_dir)
    assert read.returncode == 0, read.stderr
    assert read.stdout.splitlines() == [repr(sorted([ACME, GLOBAL])), "2 stocks"]


# --------------------------------------------------------------------------- the smoke test


LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")
MODULE = "quillmere.vectorstores.providers.huewire"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def smoke(host, port, ssl="false", collection=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CHROMA_")}
    env.update(CHROMA_HOST=host, CHROMA_SSL=ssl)
    if port is not None:
        env["CHROMA_PORT"] = str(port)
    if collection is not None:
        env["CHROMA_TEST_COLLECTION"] = collection
    out = subprocess.run([LAUNCHER, "run", MODULE], capture_output=True, text=True, timeout=300, env=env)
    return out.returncode, out.stdout.splitlines(), out.stderr


def test_smoke_test_succeeds_against_the_server(chroma_server):
    before = int(time.time())
    rc, lines, err = smoke(f"  {chroma_server.host} ", chroma_server.port, ssl=" OFF ", collection="  ")
    assert rc == 0, err
    assert lines[0] == f"Connecting to Chroma at {chroma_server.host}:{chroma_server.port} ssl=False ..."
    assert re.fullmatch(r"List collections OK \(\d+\): \[.*\]", lines[1])
    name = lines[2].removeprefix("Created test collection: ")
    assert re.fullmatch(r"qm_smoketest_\d+", name) and int(name.rsplit("_", 1)[1]) >= before
    assert re.fullmatch(r"Added document id=doc_\d+", lines[3])
    assert lines[4] == ("Query OK; hits=1; keys=['ids', 'distances', 'embeddings', 'metadatas', 'documents', "
                        "'uris', 'data', 'included']")
    assert lines[5:] == ["Smoke test complete: success."]
    # The collection stays on the server with its one document.
    got = chroma_server.http_client().get_collection(name).get(include=["documents", "metadatas"])
    assert got["ids"] == [lines[3].removeprefix("Added document id=")]
    assert got["documents"] == ["hello from ChromaDBClient __main__ smoke test"]
    assert got["metadatas"][0]["source"] == "main_guard"
    assert got["metadatas"][0]["created_at"].endswith("+00:00")
    # A second run lists the first run's collection.
    rc, lines, err = smoke(chroma_server.host, chroma_server.port, collection="second")
    assert rc == 0, err
    assert f"'{name}'" in lines[1]


@pytest.mark.parametrize(
    "method, path, rc, expected",
    [
        ("GET", r"/collections$", 2, ["ERROR: listing collections failed: injected failure"]),
        ("POST", r"/collections$", 3, ["ERROR: creating collection 'qm_smoketest_{t}' failed: injected failure"]),
        ("POST", r"/add$", 4, [
            "ERROR: add failed and server-side embedding not available on the collection. Ensure the Chroma "
            "server has a SentenceTransformers embedder configured for this collection.",
            "Original error: injected failure"]),
        ("POST", r"/query$", 6, ["ERROR: query failed: injected failure"]),
    ],
)
def test_smoke_test_exit_status_names_the_failed_step(chroma_server, method, path, rc, expected):
    with ChromaProxy(chroma_server.host, chroma_server.port) as proxy:
        proxy.fail(method, path)
        got_rc, lines, err = smoke(proxy.host, proxy.port)
    assert got_rc == rc, err
    stamp = re.search(r"qm_smoketest_(\d+)'? failed", lines[-1])
    t = stamp.group(1) if stamp else ""
    assert lines[-len(expected):] == [e.format(t=t) for e in expected]
    assert len(lines) == {2: 2, 3: 3, 4: 5, 6: 5}[rc]


def test_smoke_test_refused_collection_name_exits_3(chroma_server):
    rc, lines, err = smoke(chroma_server.host, chroma_server.port, collection="bad name!")
    assert rc == 3, err
    assert re.fullmatch(r"ERROR: creating collection 'bad name!_\d+' failed: .+", lines[-1])


def test_smoke_test_without_an_embedder_for_the_collection_exits_4(chroma_server):
    # The collection exists with 2-dimension vectors: the default embedder's 384 cannot go in.
    client = chroma_server.http_client()
    base = f"dim2_{os.getpid()}"
    now = int(time.time())
    for t in range(now, now + 60):
        client.get_or_create_collection(f"{base}_{t}").add(ids=["x"], embeddings=[[0.0, 1.0]])
    rc, lines, err = smoke(chroma_server.host, chroma_server.port, collection=base)
    assert rc == 4, err
    assert lines[-2].startswith("ERROR: add failed and server-side embedding not available")
    assert lines[-1].startswith("Original error: ") and "dimension" in lines[-1]


@pytest.mark.parametrize(
    "ssl, port, shown",
    [
        ("Yes", "{closed}", "127.0.0.1:{closed} ssl=True"),
        (" yes ", "{closed}", "127.0.0.1:{closed} ssl=True"),
        ("", "{closed}", "127.0.0.1:{closed} ssl=True"),
        ("off", "{closed}", "127.0.0.1:{closed} ssl=False"),
        ("0", "", "127.0.0.1:443 ssl=False"),
        ("false", None, "127.0.0.1:443 ssl=False"),
    ],
)
def test_smoke_test_settings_and_an_unreachable_server(ssl, port, shown):
    closed = free_port()
    rc, lines, err = smoke("127.0.0.1", None if port is None else port.format(closed=closed), ssl=ssl)
    # the client contacts the server as it is made: the listing step fails, in one line
    assert (rc, err) == (2, "")
    assert lines == [f"Connecting to Chroma at {shown.format(closed=closed)} ...",
                     "ERROR: listing collections failed: Could not connect to a Chroma server. Are you sure it is running?"]


def test_smoke_test_default_host_and_bad_port():
    env = {k: v for k, v in os.environ.items() if not k.startswith("CHROMA_")}
    env.update(CHROMA_PORT=str(free_port()), CHROMA_SSL="no")
    out = subprocess.run([LAUNCHER, "run", MODULE], capture_output=True, text=True, timeout=300, env=env)
    assert out.stdout.splitlines()[0] == f"Connecting to Chroma at localhost:{env['CHROMA_PORT']} ssl=False ..."
    assert out.returncode == 2

    rc, lines, err = smoke("127.0.0.1", "80a")
    assert (rc, lines, err) == (1, ["ERROR: CHROMA_PORT must be a whole number, got '80a'"], "")
