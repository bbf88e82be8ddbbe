"""chromadb's default embedding function (all-MiniLM-L6-v2 on ONNX) runs from the files that
`quillmere provision` (its chroma-model step) puts in place, with no network, for the current
HOME and for another HOME; and langchain_chroma.Chroma works over it."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

MODEL_FILES = ("model.onnx", "config.json", "special_tokens_map.json",
               "tokenizer_config.json", "tokenizer.json", "vocab.txt")
MASTER = Path(sys.prefix) / "share" / "quillmere" / "onnx_models" / "all-MiniLM-L6-v2" / "onnx"
LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")

DOCS = {
    "cat": "The cat sat on the mat.",
    "stocks": "Stock prices fell sharply today.",
    "kitten": "A kitten is a young cat.",
}


def _missing(folder: Path):
    return [n for n in MODEL_FILES if not (folder / n).is_file()]


@pytest.fixture
def offline_onnx(monkeypatch, no_network):
    """chromadb's ONNX embedding function with its downloader replaced by a failure."""
    from chromadb.utils.embedding_functions.onnx_mini_lm_l6_v2 import ONNXMiniLM_L6_V2

    missing = _missing(Path(ONNXMiniLM_L6_V2.DOWNLOAD_PATH) / "onnx")
    if missing:
        pytest.fail(f"chroma's model files are missing ({missing}); run quillmere provision")

    def refuse(self, url, fname, chunk_size=1024):
        raise AssertionError(f"chromadb tried to download {url}")

    monkeypatch.setattr(ONNXMiniLM_L6_V2, "_download", refuse)
    return ONNXMiniLM_L6_V2


def _client(path):
    import chromadb
    from chromadb.config import Settings

    return chromadb.PersistentClient(path=str(path), settings=Settings(anonymized_telemetry=False))


def test_persistent_client_default_embedding_offline(tmp_path, offline_onnx):
    client = _client(tmp_path / "db")
    collection = client.create_collection("docs")  # no embedding function given: the default
    collection.add(ids=list(DOCS), documents=list(DOCS.values()))

    result = collection.query(query_texts=["a young cat"], n_results=3)
    assert result["ids"][0][0] == "kitten"
    assert result["ids"][0][-1] == "stocks"

    vectors = collection.get(ids=["cat"], include=["embeddings"])["embeddings"]
    assert len(vectors[0]) == 384
    assert abs(sum(v * v for v in vectors[0]) - 1.0) < 1e-3  # mean-pooled, normalised

    reopened = _client(tmp_path / "db").get_collection("docs")
    assert reopened.count() == 3
    assert reopened.query(query_texts=["stock market"], n_results=1)["ids"] == [["stocks"]]


def test_langchain_chroma_over_default_embedding(tmp_path, offline_onnx):
    from langchain_chroma import Chroma

    store = Chroma(collection_name="notes", persist_directory=str(tmp_path / "lc"),
                   create_collection_if_not_exists=True)
    store.add_texts(list(DOCS.values()), ids=list(DOCS), metadatas=[{"k": k} for k in DOCS])
    hits = store.similarity_search("a young cat", k=1)
    assert hits[0].metadata == {"k": "kitten"}

    again = Chroma(collection_name="notes", persist_directory=str(tmp_path / "lc"),
                   create_collection_if_not_exists=False)
    assert again.similarity_search("shares dropped", k=1)[0].metadata == {"k": "stocks"}

    from chromadb.errors import NotFoundError

    with pytest.raises(NotFoundError):
        Chroma(collection_name="absent", persist_directory=str(tmp_path / "lc"),
               create_collection_if_not_exists=False)


def test_another_home_is_provisioned_from_the_venv_copy(tmp_path):
    """A different HOME gets chroma's files from the venv's master copy (pip may not download)
    and chromadb under that HOME embeds without any download."""
    if _missing(MASTER):
        pytest.fail(f"{MASTER} is incomplete; run quillmere provision")
    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), QM_CACHE_DIR=str(tmp_path / "cache"),
               PIP_NO_INDEX="1")
    env.pop("XDG_CACHE_HOME", None)
    done = subprocess.run([LAUNCHER, "provision", "chroma-model"], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("provision: chroma-model: copying into ")
    target = home / ".cache" / "chroma" / "onnx_models" / "all-MiniLM-L6-v2" / "onnx"
    assert not _missing(target)
    assert not (tmp_path / "cache").exists()  # nothing was fetched

    probe = textwrap.dedent(f"""
        import socket, sys
        def refuse(*a, **k):
            raise OSError("network access attempted")
        socket.socket.connect = refuse
        import chromadb
        from chromadb.config import Settings
        from chromadb.utils.embedding_functions.onnx_mini_lm_l6_v2 import ONNXMiniLM_L6_V2 as E
        assert str(E.DOWNLOAD_PATH).startswith({str(home)!r}), E.DOWNLOAD_PATH
        E._download = refuse
        c = chromadb.PersistentClient(path={str(tmp_path / "db")!r},
                                      settings=Settings(anonymized_telemetry=False))
        col = c.create_collection("docs")
        col.add(ids={list(DOCS)!r}, documents={list(DOCS.values())!r})
        print(col.query(query_texts=["a young cat"], n_results=1)["ids"][0][0])
    """)
    out = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "kitten"
