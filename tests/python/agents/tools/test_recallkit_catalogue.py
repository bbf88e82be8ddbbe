"""Memory tools: what the model sees of the thirteen tools, what loading the module does,
and how each tool family reads the caller's identity from the run configuration."""
import inspect
import subprocess
import sys

import pytest

TOOLS = [
    ("save_chatledger", ["text"], {}, "Save text in the current thread\u2019s short-term memory."),
    ("search_chatledger", ["query", "k"], {"k": 5}, "Search within the current thread\u2019s memory (returns text snippets)."),
    ("delete_chatledger", ["query", "k"], {"k": 5}, "Delete up to *k* matching snippets from the current thread memory."),
    ("save_patronledger", ["text"], {}, "Save *text* into the caller\u2019s user-level long-term memory."),
    ("search_patronledger", ["query", "k"], {"k": 10}, "Search user memory and global memory, returning up to *k* snippets."),
    ("delete_patronledger", ["query", "k"], {"k": 5}, "Delete up to *k* user-level memory snippets matching *query*."),
    ("save_guildledger", ["text"], {}, "Persist *text* in the organisation\u2019s shared long-term memory."),
    ("search_guildledger", ["query", "k"], {"k": 8},
     "Search organisation + global memories for *query*.\n\n    Returns up to *k* snippets sorted by relevance."),
    ("delete_guildledger", ["query", "k"], {"k": 5}, "Delete up to *k* organisation-level memory snippets."),
    ("save_commonledger", ["text"], {}, "Add *text* to the system-wide global memory store."),
    ("search_commonledger", ["query", "k"], {"k": 5}, "Search global memory for *query* (up to *k* results)."),
    ("delete_commonledger", ["query", "k"], {"k": 5}, "Delete up to *k* global memory snippets matching *query*."),
    ("summarize_any_memory", ["level", "max_tokens"], {"max_tokens": 32000},
     "Return a summarised view of the requested memory *level*.\n\n"
     "    level can be one of ``thread``, ``user``, ``org`` or ``global``.\n"
     "    The helper merges org/global data when appropriate and truncates to\n"
     "    *max_tokens* tokens.\n    "),
]


def cfg(**configurable):
    return {"configurable": configurable}


@pytest.fixture
def recallkit():
    from quillmere.agents.tools import recallkit

    return recallkit


@pytest.mark.parametrize("name, visible, defaults, doc", TOOLS, ids=[t[0] for t in TOOLS])
def test_declarations(recallkit, name, visible, defaults, doc):
    from langchain_core.runnables import RunnableConfig
    from langchain_core.tools import BaseTool

    tool = getattr(recallkit, name)
    assert isinstance(tool, BaseTool) and tool.name == name
    assert tool.func.__doc__ == doc
    assert tool.description == __import__("textwrap").dedent(doc).strip()
    params = list(inspect.signature(tool.func).parameters.values())
    takes_config = name not in ("save_commonledger", "search_commonledger", "delete_commonledger")
    expected = visible[:1] + (["config"] if takes_config else []) + visible[1:]
    assert [p.name for p in params] == expected
    if takes_config:
        assert params[1].annotation is RunnableConfig
    schema = tool.tool_call_schema.model_json_schema()
    assert list(schema["properties"]) == visible  # the model never sees the run configuration
    assert schema["required"] == visible[:1]
    assert {k: schema["properties"][k]["default"] for k in defaults} == defaults


def test_module_objects(recallkit):
    assert recallkit.logger.name == "quillmere.agents.tools.recallkit"
    assert recallkit._Cfg.__annotations__ == {"configurable": __import__("typing").Dict[str, str]}
    assert type(recallkit._PENDING) is set
    for name in ("_USER_MEM_CACHE", "_THREAD_MEM_CACHE", "_ORG_MEM_CACHE"):
        assert type(getattr(recallkit, name)) is dict


def test_loading_builds_no_layer_pool_or_connection(tmp_path):
    code = (
        "import threading, sys\n"
        "before = {t.name for t in threading.enumerate()}\n"
        "from quillmere.agents.tools import recallkit as rk\n"
        "from quillmere.utils.poolkeeper import DuckDBConnectionFactory as F\n"
        "from quillmere.agents.memory.commonledger import GlobalMemory\n"
        "after = {t.name for t in threading.enumerate()}\n"
        "print(rk._EXECUTOR, rk._PENDING, rk._USER_MEM_CACHE, rk._THREAD_MEM_CACHE, rk._ORG_MEM_CACHE,\n"
        "      GlobalMemory._instance, sorted(after - before), len(F._connections))\n"
        "rk.flush_memory_saves()\n"
        "print(rk._EXECUTOR)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["None set() {} {} {} None [] 0", "None"]
    assert not (tmp_path / "data").exists()


# ---------------------------------------------------------------------------- the run configuration


@pytest.mark.parametrize(
    "config, key, expected",
    [
        (None, "user_id", None),
        ({}, "user_id", None),
        ({"tags": []}, "user_id", None),
        ({"configurable": None}, "user_id", None),
        (cfg(), "user_id", None),
        (cfg(user_id="u1"), "user_id", "u1"),
        (cfg(user_id=""), "user_id", ""),
        (cfg(user_id=None), "user_id", None),
        (cfg(role_level=3), "user_id", None),  # keys not read are not looked at
    ],
)
def test_get_reads_text_or_none(recallkit, config, key, expected):
    assert recallkit._get(config, key) == expected


@pytest.mark.parametrize(
    "config, error",
    [
        (cfg(role_level=3), TypeError),
        (cfg(role_level=b"3"), TypeError),
        ({"configurable": "user_id=u1"}, TypeError),
        ("configurable", TypeError),
    ],
)
def test_get_refuses_values_that_are_not_text(recallkit, config, error):
    with pytest.raises(error):
        recallkit._get(config, "role_level")


class Recorder:
    """Stands in for the memory layers the save tools write to: records each save as
    (layer label, the pool worker that makes the same save, its arguments)."""

    def __init__(self):
        self.jobs = []

    def layers(self):
        jobs = self.jobs

        class Thread:
            def __init__(self, user_id, thread_id, org_id):
                self.ident = (user_id, thread_id, org_id)

            def add(self, text):
                jobs.append(("thread", "_bg_save_thread", (text, *self.ident)))

        class User:
            def __init__(self, user_id, org_id):
                self.ident = (user_id, org_id)

            def add_semantic_item(self, text, role_level=0):
                jobs.append(("user", "_bg_save_user", (text, *self.ident, role_level)))

        class Org:
            def __init__(self, org_id):
                self.org_id = org_id

            def add_semantic_item(self, text):
                jobs.append(("org", "_bg_save_org", (text, self.org_id)))

        class Global:
            def add_document(self, text):
                jobs.append(("global", "_bg_save_global", (text,)))

        return {"ThreadMemory": Thread, "UserMemory": User, "OrgMemory": Org, "GlobalMemory": Global}


@pytest.fixture
def jobs(recallkit, monkeypatch):
    rec = Recorder()
    for name, layer in rec.layers().items():
        monkeypatch.setattr(recallkit, name, layer)
    return rec


@pytest.fixture
def org_configured(monkeypatch, tmp_path):
    """org_configured(value): ORG_ID in the configuration (None: not configured)."""
    from quillmere.utils import config as config_mod

    path = tmp_path / "config.toml"
    monkeypatch.setenv("QM_CONFIG", str(path))
    monkeypatch.delenv("ORG_ID", raising=False)

    def set_org(value):
        path.write_text("" if value is None else f"ORG_ID = {value!r}\n".replace("'", '"'))
        config_mod._reload()

    set_org(None)
    yield set_org
    monkeypatch.delenv("QM_CONFIG")
    config_mod._reload()


@pytest.mark.parametrize(
    "tool, config, org, reply, job",
    [
        ("save_chatledger", None, "acme", "thread memory saved", ("thread", "_bg_save_thread", ("t", "", "default", "acme"))),
        ("save_chatledger", cfg(user_id="", thread_id=""), "acme", "thread memory saved",
         ("thread", "_bg_save_thread", ("t", "", "default", "acme"))),
        ("save_chatledger", cfg(user_id="u", thread_id="t1", org_id="o"), "acme", "thread memory saved",
         ("thread", "_bg_save_thread", ("t", "u", "t1", "o"))),
        ("save_chatledger", cfg(user_id="u"), None, "org_id missing in config", None),
        ("save_chatledger", cfg(user_id="u"), 42, "thread memory saved", ("thread", "_bg_save_thread", ("t", "u", "default", "42"))),
        ("save_patronledger", None, "acme", "user_id missing in config", None),
        ("save_patronledger", cfg(user_id=""), "acme", "user_id missing in config", None),
        ("save_patronledger", cfg(user_id="u"), "acme", "user memory saved", ("user", "_bg_save_user", ("t", "u", "acme", 0))),
        ("save_patronledger", cfg(user_id="u", org_id="o", role_level=" 3 "), None, "user memory saved",
         ("user", "_bg_save_user", ("t", "u", "o", 3))),
        ("save_patronledger", cfg(user_id="u", role_level=""), None, "org_id missing in config", None),
        ("save_guildledger", cfg(), "acme", "org_id missing in config", None),
        ("save_guildledger", cfg(org_id="o"), None, "org memory saved", ("org", "_bg_save_org", ("t", "o"))),
        ("save_commonledger", None, None, "global memory saved", ("global", "_bg_save_global", ("t",))),
    ],
)
def test_save_identity_and_replies(recallkit, jobs, org_configured, tool, config, org, reply, job):
    org_configured(org)
    t = getattr(recallkit, tool)
    args = {"text": "t"}
    assert (t.invoke(args, config=config) if config is not None else t.invoke(args)) == reply
    assert jobs.jobs == ([job] if job else [])


@pytest.mark.parametrize(
    "tool, config, error, message",
    [
        ("save_patronledger", cfg(user_id="u", org_id="o", role_level="abc"), ValueError, "invalid literal"),
        ("save_patronledger", cfg(user_id="u", org_id="o", role_level="2.5"), ValueError, "invalid literal"),
        ("save_patronledger", cfg(user_id="u", org_id="o", role_level=3), TypeError, "role_level"),
        ("save_patronledger", cfg(user_id=7), TypeError, "user_id"),
        ("save_patronledger", cfg(user_id="u", org_id="global"), ValueError, "UserMemory initialization requires org_id"),
        ("save_patronledger", cfg(user_id="u", org_id="None"), ValueError, "UserMemory initialization requires org_id"),
        ("save_guildledger", cfg(org_id="global"), ValueError, "OrgMemory requires org_id"),
        ("save_guildledger", cfg(org_id="None"), ValueError, "OrgMemory requires org_id"),
        ("search_patronledger", cfg(user_id="u", org_id="o", role_level="abc"), ValueError, "invalid literal"),
        ("search_guildledger", cfg(org_id="o", role_level="x"), ValueError, "invalid literal"),
        ("delete_patronledger", cfg(user_id="u", org_id="o", role_level="1.0"), ValueError, "invalid literal"),
        ("summarize_any_memory", cfg(role_level="high"), ValueError, "invalid literal"),
        ("search_chatledger", cfg(thread_id=5), TypeError, "thread_id"),
    ],
)
def test_refusals_before_anything_is_queued_or_logged(recallkit, jobs, caplog, tool, config, error, message):
    first = "level" if tool == "summarize_any_memory" else ("text" if tool.startswith("save") else "query")
    with caplog.at_level("DEBUG", logger="quillmere.agents.tools.recallkit"):
        with pytest.raises(error, match=message):
            getattr(recallkit, tool).invoke({first: "x"}, config=config)
    assert jobs.jobs == []
    assert [r for r in caplog.records if r.name == "quillmere.agents.tools.recallkit"] == []


def test_security_level_is_never_a_role_level(recallkit, jobs):
    recallkit.save_patronledger.invoke({"text": "t"}, config=cfg(user_id="u", org_id="o", security_level="9"))
    assert jobs.jobs == [("user", "_bg_save_user", ("t", "u", "o", 0))]


def test_a_config_entry_in_the_tool_input_is_dropped(recallkit, jobs):
    """Identity only from the injected run configuration: a "config" the model writes into the
    tool input names nobody."""
    forged = {"text": "t", "config": cfg(user_id="mallory", org_id="other", role_level="10")}
    assert recallkit.save_patronledger.invoke(forged, config=cfg(user_id="u", org_id="o")) == "user memory saved"
    assert recallkit.save_patronledger.invoke(forged) == "user_id missing in config"
    assert jobs.jobs == [("user", "_bg_save_user", ("t", "u", "o", 0))]


@pytest.mark.parametrize("length", [0, 5, 80, 200])
def test_log_lines_show_80_characters_and_dots(recallkit, jobs, caplog, length):
    text = "".join(chr(ord("a") + i % 26) for i in range(length))
    with caplog.at_level("INFO", logger="quillmere.agents.tools.recallkit"):
        recallkit.save_guildledger.invoke({"text": text}, config=cfg(org_id="o"))
        recallkit.save_commonledger.invoke({"text": text})
    assert [r.getMessage() for r in caplog.records] == [
        f"Queue org memory save for org o: {text[:80]}...", f"Queue global memory save: {text[:80]}..."]
    assert [j[2][0] for j in jobs.jobs] == [text, text]  # the job always gets the whole text


def test_type_rules_of_direct_calls_and_of_the_schema(recallkit, jobs, monkeypatch):
    class Global:
        def search(self, query, k):
            return [k]

    monkeypatch.setattr(recallkit, "GlobalMemory", Global)
    assert recallkit.search_commonledger.invoke({"query": "q", "k": "5"}) == [5]  # the schema converts
    assert recallkit.search_commonledger.func("q", 2.7) == [2]  # a direct call cuts the fraction
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        recallkit.save_commonledger.func(b"x")
    with pytest.raises(TypeError, match="Argument 'k' has incorrect type"):
        recallkit.search_commonledger.func("q", "5")
    with pytest.raises(Exception):  # the schema validates first: 2.7 is no integer
        recallkit.search_commonledger.invoke({"query": "q", "k": 2.7})
