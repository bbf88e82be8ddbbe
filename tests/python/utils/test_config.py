"""The configuration facade: one loaded configuration, environment overrides."""
import subprocess
import sys
import threading

import pytest

from quillmere.utils import config as config_mod
from quillmere.utils.config import Config, load_config

TOML = """
ORG_ID = "acme"
DATA_DIR = "/srv/qm"
"DOTTED.FLAT" = "flat with a dot"
RETRIES = 3

[MILVUS]
HOST = "milvus.local"
PORT = 19530
SECURE = true
PARTITIONS = ["a", "b"]

[CHROMA.HEADERS]
Authorization = "Bearer x"
"""


@pytest.fixture
def cfg_file(tmp_path, monkeypatch):
    path = tmp_path / "config.toml"
    path.write_text(TOML)
    monkeypatch.setenv("QM_CONFIG", str(path))
    for k in ("ORG_ID", "DATA_DIR", "RETRIES", "MILVUS"):
        monkeypatch.delenv(k, raising=False)
    config_mod._reload()
    yield path
    config_mod._reload()


@pytest.mark.parametrize(
    "key, default, expected",
    [
        ("ORG_ID", None, "acme"),
        ("RETRIES", None, 3),
        ("MILVUS.HOST", None, "milvus.local"),
        ("MILVUS.PORT", None, 19530),
        ("MILVUS.SECURE", None, True),
        ("MILVUS.PARTITIONS", None, ["a", "b"]),
        ("CHROMA.HEADERS", None, {"Authorization": "Bearer x"}),
        ("DOTTED.FLAT", None, "flat with a dot"),
        ("MISSING", "fallback", "fallback"),
        ("MISSING.SECTION", 7, 7),
        ("MILVUS.MISSING", None, None),
        ("ORG_ID.SUB", "d", "d"),
        (42, "non-text key", "non-text key"),
    ],
)
def test_lookup_table(cfg_file, key, default, expected):
    assert Config().get(key, default) == expected


def test_environment_wins_for_flat_keys_and_is_read_at_each_get(cfg_file, monkeypatch):
    c = Config()
    assert c.get("ORG_ID") == "acme"
    monkeypatch.setenv("ORG_ID", "from-env")
    assert c.get("ORG_ID") == "from-env"
    monkeypatch.setenv("SERPAPI_API_KEY", "k")
    assert Config().get("SERPAPI_API_KEY") == "k"
    monkeypatch.setenv("MILVUS.HOST", "ignored")  # dotted keys come from the file only
    assert c.get("MILVUS.HOST") == "milvus.local"


def test_every_instance_shares_one_configuration(cfg_file):
    a, b = Config(), load_config()
    assert type(b) is Config
    assert a._config is b._config
    assert a._config["MILVUS"]["PORT"] == 19530


def test_no_file_means_empty_configuration(tmp_path, monkeypatch):
    monkeypatch.delenv("QM_CONFIG", raising=False)
    monkeypatch.chdir(tmp_path)
    config_mod._reload()
    try:
        assert Config()._config == {} and Config().get("MILVUS.HOST", "h") == "h"
        (tmp_path / "config.toml").write_text('ORG_ID = "cwd"\n')
        config_mod._reload()
        assert Config().get("ORG_ID") == "cwd"
    finally:
        config_mod._reload()


def test_malformed_file_names_file_and_line(tmp_path, monkeypatch):
    bad = tmp_path / "bad.toml"
    bad.write_text('A = "ok"\nB = = 2\n')
    monkeypatch.setenv("QM_CONFIG", str(bad))
    config_mod._reload()
    try:
        with pytest.raises(ValueError) as err:
            Config()
        assert str(bad) in str(err.value) and "line 2" in str(err.value)
        assert err.value.__cause__ is not None
        monkeypatch.setenv("QM_CONFIG", str(tmp_path / "absent.toml"))
        config_mod._reload()
        with pytest.raises(FileNotFoundError, match="QM_CONFIG"):
            Config()
    finally:
        config_mod._reload()


def test_many_threads_construct_at_once(cfg_file):
    seen, errors = [], []
    barrier = threading.Barrier(16)

    def reader():
        try:
            barrier.wait()
            for _ in range(200):
                c = Config()
                seen.append((id(c._config), c.get("MILVUS.PORT"), c.get("ORG_ID")))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=reader) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len({s[0] for s in seen}) == 1
    assert {s[1:] for s in seen} == {(19530, "acme")}


def test_parsed_once_per_process(tmp_path):
    path = tmp_path / "c.toml"
    path.write_text('ORG_ID = "first"\n')
    code = (
        "import pathlib, sys\n"
        "from quillmere.utils.config import Config\n"
        "print(Config().get('ORG_ID'))\n"
        f"pathlib.Path({str(path)!r}).write_text('ORG_ID = \"second\"')\n"
        "print(Config().get('ORG_ID'))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={"QM_CONFIG": str(path), "PATH": "/usr/bin:/bin"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["first", "first"]
