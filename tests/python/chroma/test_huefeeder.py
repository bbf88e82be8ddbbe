"""The PDF collection loader: keywords, chunking, reading PDFs, storing, the load run, the script."""
import ast
import hashlib
import json
import logging
import os
import re
import subprocess
import sys

import pymupdf
import pytest
from PyPDF2 import PdfReader, PdfWriter
from PyPDF2.generic import ByteStringObject, NameObject, TextStringObject

from quillmere.chroma import huefeeder
from quillmere.chroma.huefeeder import ChromaDBDataLoader

LOGGER = "quillmere.chroma.huefeeder"
LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00Z"

keywords = ChromaDBDataLoader._extract_keywords


def messages(caplog, level=logging.DEBUG):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def make_pdf(path, pages, info=None):
    doc = pymupdf.open()
    for text in pages:
        page = doc.new_page()
        if text:
            page.insert_text((72, 72), text)
    doc.set_metadata(info or {})
    doc.save(str(path))
    doc.close()
    return path


@pytest.fixture
def loader(configure, client_cls, tmp_path):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    return ChromaDBDataLoader(str(tmp_path / "docs"), str(tmp_path / "store"), "docs")


# --------------------------------------------------------------------------- keywords


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ["unknown"]),
        ("the and a is for with cat dog sun", ["unknown"]),
        ("Data data, DATA data, With with", ["data", "data,"]),
        ("alpha beta gamma delta epsilon zeta", ["alpha", "beta", "gamma", "delta", "epsilon"]),
        ("aaaa bbbb\tbbbb\ncccc cccc cccc", ["cccc", "bbbb", "aaaa"]),
        ("\u00c9COLE \u00e9cole", ["\u00e9cole"]),
    ],
)
def test_extract_keywords(text, expected):
    assert keywords(text) == expected


def test_extract_keywords_takes_exactly_str(loader):
    assert loader._extract_keywords("word word") == ["word"]
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        keywords(None)


# --------------------------------------------------------------------------- chunking


@pytest.mark.parametrize(
    "size, text, chunks",
    [
        (512, "", []),
        (512, "\n\n  \n\n\t\n\n", []),  # blank paragraphs only
        (512, "one\n\ntwo\n\n\nthree  ", ["one\n\ntwo\n\n\nthree"]),  # three line feeds stay inside
        (512, "one\r\n\r\ntwo", ["one\r\n\r\ntwo"]),  # only "\n\n" separates paragraphs
        (10, "aaaa\n\nbbbb", ["aaaa\n\nbbbb"]),  # exactly the size still fits
        (10, "aaaa\n\nbbbbb", ["aaaa", "bbbbb"]),  # one character more starts a new chunk
        (512, "x" * 600, ["x" * 512, "x" * 88]),
        # The only blank among the first 512 characters is the first: the cut at 0 makes an
        # empty chunk, which is numbered like any other.
        (512, " " + "x" * 600, ["", "x" * 512, "x" * 88]),
        (10, "aaa bbb ccc ddd", ["aaa bbb", "ccc ddd"]),  # cut before the last blank
        # A cut leaving only whitespace: at the end nothing more, before a paragraph that does
        # not fit an empty chunk.
        (5, "abcde\n\nxyzw", ["abcde", "xyzw"]),
        (5, "abcde\n\nxyzw\n\nfghij", ["abcde", "xyzw", "", "fghij"]),
        (8, "r\u00e9sum\u00e9 caf\u00e9s", ["r\u00e9sum\u00e9", "caf\u00e9s"]),  # characters, not bytes
    ],
)
def test_chunk_text(configure, client_cls, tmp_path, size, text, chunks):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    loader = ChromaDBDataLoader(str(tmp_path), str(tmp_path / "store"), "docs", chunk_size=size)
    got = loader._chunk_text(text, "", {})
    assert [c["text"] for c in got] == chunks
    assert [c["metadata"]["chunk_number"] for c in got] == list(range(1, len(chunks) + 1))
    assert all(len(c["text"]) <= size for c in got)
    assert all(c["metadata"]["keywords"] == '["unknown"]' for c in got if not c["text"])


def test_chunk_metadata(loader, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    base = {"source": "s.pdf", "keywords": "old", "z": 1}
    (chunk,) = loader._chunk_text("Turbine turbine blades", "/x/s.pdf", base)
    assert list(chunk) == ["text", "metadata"]
    meta = chunk["metadata"]
    assert list(meta) == ["source", "keywords", "z", "chunk_number", "timestamp"]
    assert meta["keywords"] == '["turbine", "blades"]' and meta["chunk_number"] == 1
    assert re.fullmatch(STAMP, meta["timestamp"])
    assert base == {"source": "s.pdf", "keywords": "old", "z": 1}
    assert messages(caplog) == [("INFO", "Parsing PDF: /x/s.pdf")]
    caplog.clear()
    (chunk,) = loader._chunk_text("\u00e9cole \u00e9cole", "", {})
    assert chunk["metadata"]["keywords"] == '["\\u00e9cole"]' and messages(caplog) == []


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(chunk_size="512"), TypeError, "Argument 'chunk_size' has incorrect type"),
        (dict(chunk_size=1), ValueError, "chunk_size must be at least 2"),
        (dict(chunk_size=True), ValueError, "chunk_size must be at least 2"),
        (dict(chunk_size=-(10**30)), ValueError, "chunk_size must be at least 2"),
        (dict(data_directory=None), TypeError, "Argument 'data_directory'"),
        (dict(collection_name=type("S", (str,), {})("c")), TypeError, "Argument 'collection_name'"),
    ],
)
def test_construction_refusals(configure, client_cls, tmp_path, kwargs, error, match):
    configure()
    args = dict(data_directory=str(tmp_path), persist_directory=str(tmp_path / "store"), collection_name="c")
    with pytest.raises(error, match=match):
        ChromaDBDataLoader(**(args | kwargs))
    assert client_cls._instance is None  # refused before the client is touched


def test_construction(configure, client_cls, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    configured, named = tmp_path / "configured", tmp_path / "named"
    configure(CHROMADB_PERSIST_DIR=str(configured))
    loader = ChromaDBDataLoader(str(tmp_path / "d"), str(named), "docs", chunk_size=512.9)
    assert loader.chunk_size == 512 and loader.client is client_cls()
    assert loader.logger.name == LOGGER
    # persist_directory is only kept: the client opens the store of its own configuration
    assert loader.persist_directory == str(named) and not named.exists()
    assert os.path.realpath(loader.client.client.get_settings().persist_directory) == os.path.realpath(configured)
    assert messages(caplog) == [("INFO", f"Initialized ChromaDBDataLoader with data_directory: {tmp_path / 'd'}, "
                                         "collection: docs")]
    assert ChromaDBDataLoader(str(tmp_path / "d"), str(tmp_path / "other"), "docs").client is loader.client


def test_a_client_that_cannot_open_its_store_fails_construction(configure, client_cls, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    configure()  # neither CHROMA.URL nor CHROMADB_PERSIST_DIR: the named directory does not stand in
    with pytest.raises(ValueError, match="no local store directory"):
        ChromaDBDataLoader(str(tmp_path / "d"), str(tmp_path / "named"), "docs")
    assert messages(caplog) == [] and not (tmp_path / "named").exists()


# --------------------------------------------------------------------------- reading PDFs


def odd_info_pdf(path, source):
    """A PDF whose /Title is an indirect object and whose /Author is a byte string."""
    writer = PdfWriter()
    writer.append_pages_from_reader(PdfReader(str(source)))
    writer._info.get_object()[NameObject("/Title")] = writer._add_object(TextStringObject("Indirect Title"))
    writer._info.get_object()[NameObject("/Author")] = ByteStringObject(b"\xff\x00raw")
    with open(path, "wb") as f:
        writer.write(f)
    return path


def test_parse_and_chunk_pdf(loader, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    info = {"author": "Ann", "title": "Turbines", "creationDate": "D:20240101000000Z"}
    path = make_pdf(tmp_path / "a.pdf", ["Alpha page about turbines", "", "Beta page about turbines"], info)
    (chunk,) = loader._parse_and_chunk_pdf(str(path))
    assert chunk["text"] == "Alpha page about turbines\nBeta page about turbines"
    meta = chunk["metadata"]
    assert {k: meta[k] for k in list(meta)[:6]} == {
        "source": "a.pdf", "author": "Ann", "title": "Turbines", "creation_date": "D:20240101000000Z",
        "document_type": "PDF", "category": "Capabilities"}
    assert json.loads(meta["keywords"]) == ["page", "about", "turbines", "alpha", "beta"]
    assert messages(caplog) == [("INFO", f"Parsing PDF: {path}"), ("INFO", f"Parsing PDF: {path}"),
                                ("INFO", f"Extracted 1 chunks from {path}")]


def test_document_information_forms(loader, tmp_path):
    plain = make_pdf(tmp_path / "plain.pdf", ["Words here"])
    (chunk,) = loader._parse_and_chunk_pdf(str(plain))
    assert [chunk["metadata"][k] for k in ("author", "title", "creation_date")] == ["Unknown", "plain.pdf", "Unknown"]
    odd = odd_info_pdf(tmp_path / "odd.pdf", plain)
    (chunk,) = loader._parse_and_chunk_pdf(str(odd))
    meta = chunk["metadata"]
    assert meta["title"] == "Indirect Title" and meta["author"] == "b'\\xff\\x00raw'"
    assert type(meta["title"]) is str and type(meta["author"]) is str


def test_unreadable_and_empty_pdfs_give_no_chunks(loader, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    blank = make_pdf(tmp_path / "blank.pdf", ["", ""])
    damaged = tmp_path / "damaged.pdf"
    damaged.write_bytes(b"%PDF-1.4 this is not a pdf")
    assert loader._parse_and_chunk_pdf(str(blank)) == []
    assert ("WARNING", f"No text extracted from {blank}") in messages(caplog)
    assert loader._parse_and_chunk_pdf(str(damaged)) == []
    assert loader._parse_and_chunk_pdf(str(tmp_path / "missing.pdf")) == []
    errors = [m for lvl, m in messages(caplog) if lvl == "ERROR"]
    assert errors[0].startswith(f"Failed to parse PDF {damaged}: ")
    assert errors[1].startswith(f"Failed to parse PDF {tmp_path / 'missing.pdf'}: ") and "No such file" in errors[1]
    with pytest.raises(TypeError, match="Argument 'pdf_path'"):
        loader._parse_and_chunk_pdf(None)


# --------------------------------------------------------------------------- the load run


def chunk_id(source, number, text):
    return hashlib.sha256(json.dumps([source, number, text], separators=(",", ":")).encode()).hexdigest()


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "capabilities"
    d.mkdir()
    make_pdf(d / "a.PDF", ["Alpha page about turbines", "", "Beta page about turbines"], {"author": "Ann"})
    plain = make_pdf(d / "b.pdf", ["Gamma notes on tidal energy"])
    odd_info_pdf(d / "odd.pdf", plain)
    make_pdf(d / "blank.pdf", [""])
    (d / "damaged.pdf").write_bytes(b"%PDF-1.4 garbage")
    (d / "notes.txt").write_text("not a pdf")
    return d


def test_load_pdfs(chroma_mode, client_cls, folder, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    loader = ChromaDBDataLoader(str(folder), str(tmp_path / "store"), "caps")
    assert loader.load_pdfs() == 3
    collection = loader.client.client.get_collection("caps")
    assert collection.count() == 3
    got = collection.get(include=["documents", "metadatas"])
    by_source = {m["source"]: (i, d, m) for i, d, m in zip(got["ids"], got["documents"], got["metadatas"])}
    assert sorted(by_source) == ["a.PDF", "b.pdf", "odd.pdf"]
    for source, (id_, text, meta) in by_source.items():
        assert id_ == chunk_id(source, 1, text) and meta["chunk_number"] == 1
    assert by_source["a.PDF"][2]["author"] == "Ann" and by_source["b.pdf"][2]["title"] == "b.pdf"

    meta = collection.metadata
    union = {"page", "about", "turbines", "alpha", "beta", "gamma", "notes", "tidal", "energy"}
    assert meta["description"] == "Documents from capabilities directory"
    assert meta["category"] == "Capabilities" and meta["source"] == str(folder)
    assert set(json.loads(meta["keywords"])) == union
    assert re.fullmatch(STAMP, meta["created_at"])
    msgs = messages(caplog)
    assert ("INFO", "Found 5 PDF files to process") in msgs
    final = msgs[-1][1]
    assert final.startswith("Processed 5 PDFs, stored 3 chunks, keywords: {")
    assert eval(final.split("keywords: ", 1)[1]) == union
    assert any(lvl == "ERROR" and m.startswith(f"Failed to parse PDF {folder / 'damaged.pdf'}: ") for lvl, m in msgs)
    assert ("WARNING", f"No text extracted from {folder / 'blank.pdf'}") in msgs
    assert ("INFO", "Stored 1 chunks from a.PDF") in msgs

    # A second run stores nothing twice and replaces the metadata.
    ids = sorted(got["ids"])
    assert loader.load_pdfs() == 3
    assert collection.count() == 3 and sorted(collection.get()["ids"]) == ids
    assert loader.client.client.get_collection("caps").metadata["created_at"] != meta["created_at"]


def test_nothing_to_load(chroma_mode, client_cls, tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "notes.txt").write_text("x")
    loader = ChromaDBDataLoader(str(empty) + "/", str(tmp_path / "store"), "none")
    assert loader.load_pdfs() == 0
    assert messages(caplog)[-1] == ("WARNING", f"No PDF files found in {empty}/")
    assert "none" not in [c.name for c in loader.client.client.list_collections()]

    missing = ChromaDBDataLoader(str(tmp_path / "missing"), str(tmp_path / "store"), "none")
    with pytest.raises(FileNotFoundError) as err:
        missing.load_pdfs()
    assert str(err.value) == f"Data directory does not exist: {tmp_path / 'missing'}"
    assert messages(caplog)[-1] == ("ERROR", str(err.value))


def test_description_of_a_directory_with_a_trailing_slash(configure, client_cls, folder, tmp_path):
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    loader = ChromaDBDataLoader(str(folder) + "/", str(tmp_path / "store"), "caps")
    loader.load_pdfs()
    assert loader.client.client.get_collection("caps").metadata["description"] == "Documents from  directory"


@pytest.fixture
def long_doc(tmp_path):
    d = tmp_path / "long"
    d.mkdir()
    words = " ".join(f"word{i:03d}" for i in range(60))
    make_pdf(d / "long.pdf", [words])
    return d


def test_large_documents_go_in_slices_and_failed_adds_fall_back(configure, client_cls, long_doc, tmp_path,
                                                                 monkeypatch, caplog):
    from langchain_chroma import Chroma

    caplog.set_level(logging.INFO, logger=LOGGER)
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    loader = ChromaDBDataLoader(str(long_doc), str(tmp_path / "store"), "long", chunk_size=40)
    monkeypatch.setattr(type(loader.client.client), "get_max_batch_size", lambda self: 4)
    calls, inside = [], []
    real_add_texts, real_add_documents = Chroma.add_texts, Chroma.add_documents

    def failing_add_texts(self, texts, metadatas=None, ids=None, **kw):
        if inside:  # the fallback's own add goes through
            return real_add_texts(self, texts, metadatas=metadatas, ids=ids, **kw)
        calls.append(("texts", len(texts)))
        raise RuntimeError("refused")

    def add_documents(self, documents, **kw):
        calls.append(("documents", len(documents)))
        inside.append(1)
        try:
            return real_add_documents(self, documents, **kw)
        finally:
            inside.pop()

    monkeypatch.setattr(Chroma, "add_texts", failing_add_texts)
    monkeypatch.setattr(Chroma, "add_documents", add_documents)
    total = loader.load_pdfs()
    assert total > 8
    sizes = [n for kind, n in calls if kind == "texts"]
    assert sizes == [4] * (total // 4) + ([total % 4] if total % 4 else [])
    assert sorted(n for kind, n in calls if kind == "documents") == sorted(sizes)
    assert loader.client.client.get_collection("long").count() == total
    assert [m for lvl, m in messages(caplog) if lvl == "ERROR"] == []
    assert ("INFO", f"Stored {total} chunks from long.pdf") in messages(caplog)


def test_empty_chunks_are_stored_under_their_numbers(loader):
    chunks = loader._chunk_text(" " + "x" * 600, "", {"source": "s.pdf"})
    loader._store_chunks(chunks, "s.pdf")
    got = loader.client.client.get_collection("docs").get(include=["documents", "metadatas"])
    stored = sorted((m["chunk_number"], d, i) for i, d, m in zip(got["ids"], got["documents"], got["metadatas"]))
    assert [(n, d) for n, d, _ in stored] == [(1, ""), (2, "x" * 512), (3, "x" * 88)]
    assert [i for _, _, i in stored] == [chunk_id("s.pdf", n, d) for n, d, _ in stored]


def test_store_chunks_checks_and_empty_input(loader, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert loader._store_chunks([], "x.pdf") is None
    assert messages(caplog) == [("WARNING", "No chunks to store from x.pdf")]
    with pytest.raises(TypeError, match="Argument 'chunks'"):
        loader._store_chunks((), "x.pdf")


# --------------------------------------------------------------------------- the script

KEYS = {"DATA_DIR", "CHROMADB.PERSIST_DIR", "CHROMA.COLLECTION_NAME", "HF_TOKEN"}


def script_config(tmp_path, folder, drop=None):
    values = {
        "DATA_DIR": f'DATA_DIR = "{folder.parent}"',
        "HF_TOKEN": 'HF_TOKEN = "hf-test"',
        "CHROMADB_PERSIST_DIR": f'CHROMADB_PERSIST_DIR = "{tmp_path / "client-store"}"',  # the client's own
        "CHROMADB.PERSIST_DIR": f'[CHROMADB]\nPERSIST_DIR = "{tmp_path / "script-store"}"',
        "CHROMA.COLLECTION_NAME": '[CHROMA]\nCOLLECTION_NAME = "caps"',
    }
    values.pop(drop, None)
    flat = [v for k, v in values.items() if "." not in k]
    tables = [v for k, v in values.items() if "." in k]
    path = tmp_path / "script.toml"
    path.write_text("\n".join(flat + tables) + "\n")
    return path


def run_script(tmp_path, config):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("CHROMA", "QM_CONFIG", "HF_TOKEN", "DATA_DIR"))}
    env["QM_CONFIG"] = str(config)
    return subprocess.run([LAUNCHER, "run", "quillmere.chroma.huefeeder"], capture_output=True, text=True,
                          timeout=300, cwd=tmp_path, env=env)


def test_script(tmp_path, folder):
    out = run_script(tmp_path, script_config(tmp_path, folder))
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[:3] == ["Total chunks stored: 3", "", "Available collections:"]
    blocks = {lines[i]: lines[i + 1:i + 3] for i in range(3, len(lines), 3)}
    assert set(blocks) == {"\tName: caps", "\tName: caps__sentence-transformers_all-MiniLM-L6-v2"}
    assert blocks["\tName: caps"][0] == "\tItem Count: 3"
    shown = blocks["\tName: caps"][1]
    assert shown.startswith("\tMetadata: {")
    assert ast.literal_eval(shown[len("\tMetadata: "):])["description"] == "Documents from capabilities directory"
    # The store is the one the client's configuration selects; CHROMADB.PERSIST_DIR is only handed on.
    assert (tmp_path / "client-store").is_dir() and not (tmp_path / "script-store").exists()
    assert "INFO:__main__:Initialized ChromaDBDataLoader with data_directory: " in out.stderr


@pytest.mark.parametrize("key", sorted(KEYS))
def test_script_stops_on_a_missing_key(tmp_path, folder, key):
    out = run_script(tmp_path, script_config(tmp_path, folder, drop=key))
    assert out.returncode == 1 and out.stdout == ""
    assert out.stderr.strip() == f"huefeeder: the configuration key {key} is not set"
    assert not (tmp_path / "client-store").exists()
