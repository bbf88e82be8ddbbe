"""The collection describer: in process and through the launcher."""
import importlib
import logging
import os
import subprocess
import sys

import chromadb
from chromadb.config import Settings
import pytest

LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")
DEFAULT = "global_memory__sentence-transformers_all-MiniLM-L6-v2"


@pytest.fixture(scope="module")
def huecensus():
    """The module, imported with the root logger's state put back afterwards (its load configures
    logging for the whole process)."""
    root = logging.getLogger()
    saved = (root.level, root.handlers[:])
    mod = importlib.import_module("quillmere.chroma.huecensus")
    root.setLevel(saved[0])
    root.handlers[:] = saved[1]
    return mod


def fill(path):
    # the settings the package's client opens stores with
    client = chromadb.PersistentClient(path=str(path), settings=Settings(anonymized_telemetry=False))
    client.create_collection("manuals", metadata={"description": "Product manuals", "source": "manuals",
                                                  "created_by": "ops"})
    c = client.create_collection("bare")
    c.add(ids=["1", "2"], documents=["one", "two"])
    client.create_collection("partial", metadata={"description": "Only a description"})


def block(name, count, description, source, creator, metadata):
    return [f"Collection: {name}", f"  Item Count: {count}", f"  Description: {description}",
            f"  Source: {source}", f"  Created By: {creator}", f"  Full Metadata: {metadata}"]


EXPECTED = {
    "manuals": block("manuals", 0, "Product manuals", "manuals", "ops",
                     {"description": "Product manuals", "source": "manuals", "created_by": "ops"}),
    "bare": block("bare", 2, "No description provided", "Unknown source", "Unknown creator", {}),
    "partial": block("partial", 0, "Only a description", "Unknown source", "Unknown creator",
                     {"description": "Only a description"}),
    DEFAULT: block(DEFAULT, 0, "No description provided", "Unknown source", "Unknown creator", {}),
}


def printed_blocks(stdout):
    """Each collection's six printed lines, by name (every block opens with an empty line)."""
    lines = stdout.splitlines()
    assert len(lines) % 7 == 0
    blocks = [lines[i + 1:i + 7] for i in range(0, len(lines), 7)]
    assert all(lines[i] == "" for i in range(0, len(lines), 7))
    return {b[0][len("Collection: "):]: b for b in blocks}


def check_metadata_lines(got, expected):
    """The metadata mapping prints in the store's own key order: compare it as a mapping."""
    import ast

    assert got[:5] == expected[:5]
    prefix = "  Full Metadata: "
    assert ast.literal_eval(got[5][len(prefix):]) == ast.literal_eval(expected[5][len(prefix):])


@pytest.mark.parametrize("as_names", [False, True])
def test_describe_collections(huecensus, configure, client_cls, tmp_path, capsys, caplog, monkeypatch, as_names):
    caplog.set_level(logging.INFO, logger=huecensus.logger.name)
    fill(tmp_path / "store")
    configure(CHROMADB_PERSIST_DIR=str(tmp_path / "store"))
    if as_names:
        real = chromadb.api.client.Client.list_collections
        monkeypatch.setattr(chromadb.api.client.Client, "list_collections",
                            lambda self, *a, **k: [c.name for c in real(self, *a, **k)])
    assert huecensus.describe_collections("/ignored/one") is None
    out = capsys.readouterr().out
    blocks = printed_blocks(out)
    assert set(blocks) == set(EXPECTED)
    for name, lines in blocks.items():
        check_metadata_lines(lines, EXPECTED[name])
    logged = [r.getMessage() for r in caplog.records if r.name == huecensus.logger.name]
    assert logged[0] == "Found 4 collections"
    assert sorted(tuple(logged[i:i + 6]) for i in range(1, len(logged), 6)) == sorted(
        tuple(blocks[n]) for n in blocks)
    # the argument does not choose the store
    huecensus.describe_collections("/ignored/two")
    assert printed_blocks(capsys.readouterr().out).keys() == blocks.keys()


def test_argument_is_checked_before_the_client(huecensus, client_cls):
    for bad in (None, 3, type("S", (str,), {})("x")):
        with pytest.raises(TypeError, match="Argument 'persist_directory' has incorrect type"):
            huecensus.describe_collections(bad)
    assert client_cls._instance is None


def run(store):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CHROMA", "QM_CONFIG"))}
    env["CHROMADB_PERSIST_DIR"] = str(store)
    return subprocess.run([LAUNCHER, "run", "quillmere.chroma.huecensus"], capture_output=True, text=True,
                          timeout=300, cwd=store.parent, env=env)


def test_command_line(tmp_path):
    fill(tmp_path / "store")
    out = run(tmp_path / "store")
    assert out.returncode == 0, out.stderr
    blocks = printed_blocks(out.stdout)
    assert set(blocks) == set(EXPECTED)
    for name, lines in blocks.items():
        check_metadata_lines(lines, EXPECTED[name])
    logged = [line for line in out.stderr.splitlines() if line.startswith("INFO:__main__:")]
    assert logged[0] == "INFO:__main__:Found 4 collections" and len(logged) == 1 + 6 * 4
    assert not (tmp_path / "corvalanth").exists()


def test_command_line_on_a_new_store(tmp_path):
    (tmp_path / "fresh").mkdir()
    out = run(tmp_path / "fresh")
    assert out.returncode == 0, out.stderr
    assert printed_blocks(out.stdout) == {DEFAULT: EXPECTED[DEFAULT]}
    assert "INFO:__main__:Found 1 collections" in out.stderr.splitlines()
