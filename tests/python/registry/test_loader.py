"""The tool module loader: shipped modules, custom directories, the file-name rule, failures."""
import importlib
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest
from langchain_core.tools import Tool

from quillmere.agents.tools import kitsmith, latecaller
from quillmere.registry import kitroster
from quillmere.registry.kitroster import ToolRegistry
from quillmere.utils import config as config_mod

LOGGER = "quillmere.registry.kitroster"
SHIPPED = ["user_generated_tool_invoker", "user_generated_tool_lister", "python_tool_creator",
           "schedule_one_time_job", "schedule_recurring_job", "list_scheduled_jobs", "delete_scheduled_job",
           "textharvest"]
# The file, code and data tools: module -> (global holding the tool, tool name).
FILE_TOOLS = {
    "sourcescout": ("sourcescout", "code_explorer"),
    "framescout": ("csv_explorer_tool", "summarize_csv"),
    "leafredactor": ("pdf_redactor_tool", "leafredactor"),
    "leafpress": ("leafpress_tool", "pdf_file_creator"),
    "clockface": ("clockface", "clockface"),
    "crateopener": ("unzip_file_tool", "unzip_file"),
    "scriptrunner": ("scriptrunner", "python_code_runner"),
    "scriptwriter": ("python_file_writer_tool", "python_file_writer"),
    "tablequery": ("sqlite_tool", "postgres_server_query"),
    "odbcquery": ("sqlite_tool", "odbcquery"),
    "filedbquery": ("sqlite_tool", "filedbquery"),
}
SHIPPED += [name for _, name in FILE_TOOLS.values()]
# The web and service tools ("badgegate" only with a Microsoft identity configuration).
WEB_TOOLS = {
    "pagegleaner": ("pagegleaner", "webpage_scraper"),
    "webcaller": ("webcaller", "webcaller"),
    "endpointer": ("rest_api_tool", "rest_api_tool"),
    "websearcher": ("websearcher", "websearcher"),
    "specsearch": ("openai_search_tool", "web_search_tool"),
    "skyconsole": ("awscli_executor_tool", "awscli_executor"),
    "placefinder": ("geo_location_tool", "geo_location_tool"),
}
FILE_TOOLS.update(WEB_TOOLS)
SHIPPED += [name for _, name in WEB_TOOLS.values()]
# The memory tools.
SHIPPED += ["save_chatledger", "search_chatledger", "delete_chatledger", "save_patronledger", "search_patronledger",
            "delete_patronledger", "save_guildledger", "search_guildledger", "delete_guildledger",
            "save_commonledger", "search_commonledger", "delete_commonledger", "summarize_any_memory"]
SHIPPED_DIR = os.path.join(os.path.dirname(kitroster.__file__), "..", "agents", "tools")


@pytest.fixture
def registry(monkeypatch, tmp_path):
    ToolRegistry._instance = None
    ToolRegistry._initialised = False
    monkeypatch.delenv("TOOLS_DIR", raising=False)
    monkeypatch.delenv("QM_CONFIG", raising=False)
    monkeypatch.chdir(tmp_path)  # no ./config.toml
    config_mod._reload()
    yield ToolRegistry()
    ToolRegistry._instance = None
    ToolRegistry._initialised = False
    config_mod._reload()


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)]


def custom_part(caplog):
    """The messages after the shipped directory's load."""
    msgs = messages(caplog)
    start = next(i for i, m in enumerate(msgs) if m.startswith("Loading tools from c"))
    return [m for m in msgs[start:] if not m.startswith(("Registered tool", "Loading tool from file",
                                                          "Loaded module", "No valid Tool"))]


def tool_module(name, description="custom tool", attr=None):
    """Source of a Python tool module holding one tool."""
    return textwrap.dedent(f"""
        from langchain_core.tools import Tool
        {attr or name + '_tool'} = Tool(name={name!r}, func=lambda s: s.upper(), description={description!r})
    """)


def write(directory, files):
    directory.mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        path = directory / name
        if content is None:
            path.mkdir()
        elif isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
    return str(directory)


class FakeConfig:
    """Stands in for the configuration facade; TOOLS_DIR as the test sets it."""
    value = "absent"

    def get(self, key, default=None):
        assert key == "TOOLS_DIR"
        return default if FakeConfig.value == "absent" else FakeConfig.value


# ---------------------------------------------------------------------------- shipped modules


def test_shipped_modules_load_for_real(registry, logs):
    registry.load_tools_from_directory()
    assert sorted(registry.list_tools()) == sorted(SHIPPED)
    assert registry.get_tool("user_generated_tool_invoker") is latecaller.dynamic_invoker
    assert registry.get_tool("user_generated_tool_lister") is latecaller.dynamic_lister
    assert registry.get_tool("python_tool_creator") is kitsmith.kitsmith
    for module, (attr, name) in FILE_TOOLS.items():
        loaded = importlib.import_module("quillmere.agents.tools." + module)
        assert registry.get_tool(name) is getattr(loaded, attr), module
    msgs = messages(logs)
    assert msgs[:2] == [f"Loading shipped tools from: {SHIPPED_DIR}", f"Loading tools from directory: {SHIPPED_DIR}"]
    assert "/../agents/tools" in msgs[0]  # the path keeps its ".." component
    assert "Loaded module: quillmere.agents.tools.latecaller" in msgs
    assert "Loaded module: quillmere.agents.tools.kitsmith" in msgs
    assert "Loaded module: quillmere.agents.tools.recallkit" in msgs
    # the package's own body module and __init__ are skipped silently
    assert not any("__toolpkg" in m or "__init__" in m for m in msgs)
    assert messages(logs, "WARNING") == [
        "Tools directory is not configured (None). Skipping loading custom tools."]


def test_loading_twice_registers_shipped_objects_again(registry, logs, tmp_path):
    custom = write(tmp_path / "custom", {"mine.py": tool_module("mine")})
    registry.load_tools_from_directory(custom)
    first_custom = registry.get_tool("mine")
    logs.clear()
    registry.load_tools_from_directory(custom)
    overridden = {m for m in messages(logs, "WARNING") if m.endswith("Overriding.")}
    assert overridden == {f"Tool with name '{n}' is already registered. Overriding." for n in SHIPPED + ["mine"]}
    assert registry.get_tool("python_tool_creator") is kitsmith.kitsmith  # the same shipped object
    assert registry.get_tool("mine") is not first_custom  # custom files run again


# ---------------------------------------------------------------------------- which directories


@pytest.mark.parametrize(
    "directories, tools_dir, expected",
    [
        (None, "absent", ["Loading tools from configured TOOLS_DIR: None",
                          "Tools directory is not configured (None). Skipping loading custom tools."]),
        (None, "{d1}", ["Loading tools from custom directory: {d1}", "Loading tools from directory: {d1}"]),
        (None, ["{d1}", "{d2}"], ["Loading tools from custom directory: {d1}", "Loading tools from directory: {d1}",
                                  "Loading tools from custom directory: {d2}", "Loading tools from directory: {d2}"]),
        (None, "", ["Loading tools from custom directory: ",
                    "Tools directory is not configured (None). Skipping loading custom tools."]),
        ("{d2}", "{d1}", ["Loading tools from custom directory: {d2}", "Loading tools from directory: {d2}"]),
        (["{d2}", "{d1}"], "absent", ["Loading tools from custom directory: {d2}",
                                      "Loading tools from directory: {d2}",
                                      "Loading tools from custom directory: {d1}",
                                      "Loading tools from directory: {d1}"]),
        ([], "{d1}", ["Loading tools from configured TOOLS_DIR: {d1}", "Loading tools from directory: {d1}"]),
        ([], "absent", ["Loading tools from configured TOOLS_DIR: None",
                        "Tools directory is not configured (None). Skipping loading custom tools."]),
        # a list reaching the fallback is several directories
        ([], ["{d1}", "{d2}"], ["Loading tools from configured TOOLS_DIR: ['{d1}', '{d2}']",
                                "Loading tools from directory: {d1}", "Loading tools from directory: {d2}"]),
        (None, [], ["Loading tools from configured TOOLS_DIR: []",
                    "Tools directory is not configured (None). Skipping loading custom tools."]),
        ((), None, ["Loading tools from configured TOOLS_DIR: None",
                    "Tools directory is not configured (None). Skipping loading custom tools."]),
    ],
)
def test_directory_choice(registry, logs, monkeypatch, tmp_path, directories, tools_dir, expected):
    dirs = {"d1": write(tmp_path / "one", {}), "d2": write(tmp_path / "two", {})}

    def fill(v):
        if isinstance(v, str):
            return v.format(**dirs) if v != "absent" else v
        if isinstance(v, (list, tuple)):
            return type(v)(fill(x) for x in v)
        return v

    FakeConfig.value = fill(tools_dir)
    monkeypatch.setattr(kitroster, "Config", FakeConfig)
    registry.load_tools_from_directory(fill(directories))
    assert custom_part(logs) == [fill(m) for m in expected]


def test_tools_dir_from_the_environment(registry, monkeypatch, tmp_path):
    custom = write(tmp_path / "envtools", {"envtool.py": tool_module("from_env", "set through TOOLS_DIR")})
    monkeypatch.setenv("TOOLS_DIR", custom)
    registry.load_tools_from_directory()
    assert registry.list_tools()[-1] == "from_env"
    assert registry.get_tool("from_env").invoke("abc") == "ABC"


def test_tools_dir_list_from_the_configuration_file(registry, monkeypatch, tmp_path):
    d1 = write(tmp_path / "a", {"ta.py": tool_module("ta")})
    d2 = write(tmp_path / "b", {"tb.py": tool_module("tb")})
    cfg = tmp_path / "config.toml"
    cfg.write_text(f"TOOLS_DIR = [{d1!r}, {d2!r}]\n".replace("'", '"'))
    monkeypatch.setenv("QM_CONFIG", str(cfg))
    config_mod._reload()
    registry.load_tools_from_directory()
    assert registry.list_tools()[-2:] == ["ta", "tb"]
    registry.load_tools_from_directory([])  # the fallback takes the list too
    assert registry.list_tools()[-2:] == ["ta", "tb"]


def test_non_text_directory_ends_the_load(registry, tmp_path):
    later = write(tmp_path / "later", {"late.py": tool_module("late")})
    with pytest.raises(TypeError, match=r"Argument 'tools_dir' has incorrect type \(expected str, got int\)"):
        registry.load_tools_from_directory([7, later])
    assert sorted(registry.list_tools()) == sorted(SHIPPED)


def test_missing_directory_is_created_unless_it_cannot_be(registry, logs, tmp_path):
    missing = str(tmp_path / "new" / "nested")
    blocker = tmp_path / "plainfile"
    blocker.write_text("")
    registry.load_tools_from_directory([missing, str(blocker)])
    assert os.path.isdir(missing)
    part = custom_part(logs)
    assert part[:4] == [
        f"Loading tools from custom directory: {missing}",
        f"Tools directory does not exist or is not a directory: {missing}",
        f"Created tools directory: {missing}",
        f"Loading tools from directory: {missing}",
    ]
    assert part[4:6] == [f"Loading tools from custom directory: {blocker}",
                         f"Tools directory does not exist or is not a directory: {blocker}"]
    assert part[6].startswith(f"Could not create tools directory {blocker}: [Errno 17] File exists")
    assert len(part) == 7


# ---------------------------------------------------------------------------- the file-name rule


def test_file_name_rule_and_skipped_entries(registry, logs, tmp_path):
    custom = write(tmp_path / "names", {
        "plain.py": "",
        "tagged.cpython-311-x86_64-linux-gnu.py": "",
        "multi.dot.name.py": "",
        ".py": "raise RuntimeError('an ending alone is no module')",
        "Upper.PY": "raise RuntimeError('case counts')",
        "notes.txt": "raise RuntimeError('not a module')",
        "cached.cpython-311.pyc": b"\x00\x01",
        "stub.pyi": "raise RuntimeError('not a module')",
        "__init__.py": "raise RuntimeError('package init is skipped')",
        "__pycache__": None,
        "__hidden.py": "raise RuntimeError('dunder names are skipped')",
    })
    registry.load_tools_from_directory(custom)
    part = custom_part(logs)
    no_tools = sorted(m for m in messages(logs, "INFO") if m.startswith("No valid Tool instances found in ")
                      and "quillmere." not in m)
    assert no_tools == ["No valid Tool instances found in multi", "No valid Tool instances found in plain",
                        "No valid Tool instances found in tagged"]
    assert messages(logs, "ERROR") == [] and messages(logs, "WARNING") == []
    assert part == [f"Loading tools from custom directory: {custom}", f"Loading tools from directory: {custom}"]
    files = sorted(m for m in messages(logs, "DEBUG") if m.startswith("Loading tool from file: ")
                   and not m.endswith(".so"))
    assert files == ["Loading tool from file: multi.dot.name.py", "Loading tool from file: plain.py",
                     "Loading tool from file: tagged.cpython-311-x86_64-linux-gnu.py"]


def test_same_module_as_two_files_registers_twice(registry, logs, tmp_path):
    custom = write(tmp_path / "twice", {"dup.py": tool_module("dup", "source"),
                                        "dup.v2.py": tool_module("dup", "tagged copy")})
    registry.load_tools_from_directory(custom)
    assert registry.list_tools().count("dup") == 1
    assert "Tool with name 'dup' is already registered. Overriding." in messages(logs, "WARNING")


# ---------------------------------------------------------------------------- what a module holds


def test_module_contents(registry, logs, tmp_path):
    custom = write(tmp_path / "contents", {
        # two tools of one name: the attribute that sorts last wins
        "pair.py": tool_module("same", "from a_first", attr="a_first") + tool_module("same", "from z_last", attr="z_last"),
        # a tool object that lacks its description entry is skipped by attribute name
        "partial.py": tool_module("partial", attr="broken") + "broken.__dict__.pop('description')\n",
        # functions, classes and data are not tools
        "plainmod.py": "def helper():\n    return 1\nclass Thing:\n    pass\nVALUE = 3\n",
        # an object imported from another tool module is registered again
        "reexport.py": "from quillmere.agents.tools.latecaller import dynamic_lister\n",
    })
    registry.load_tools_from_directory(custom)
    assert registry.get_tool("same").description == "from z_last"
    assert registry.get_tool("partial") is None
    assert "Tool broken missing 'name' or 'description'; skipping" in messages(logs, "WARNING")
    infos = messages(logs, "INFO")
    assert "No valid Tool instances found in plainmod" in infos
    assert "No valid Tool instances found in partial" in infos
    assert registry.list_tools().count("user_generated_tool_lister") == 1
    assert registry.get_tool("user_generated_tool_lister") is latecaller.dynamic_lister


def test_custom_file_with_a_library_key_runs_before_the_library_test(registry, logs, tmp_path, monkeypatch):
    marker = tmp_path / "ran"
    custom = write(tmp_path / "deps", {
        "framescout.py": f"open({str(marker)!r}, 'w').close()\n" + tool_module("framescout"),
    })
    monkeypatch.setitem(sys.modules, "pandas", None)  # makes the library unfindable
    registry.load_tools_from_directory(custom)
    assert marker.exists()
    assert registry.get_tool("framescout") is None
    assert "Skipping tool 'framescout' due to missing deps: pandas" in messages(logs, "WARNING")
    monkeypatch.delitem(sys.modules, "pandas")
    registry.load_tools_from_directory(custom)
    assert registry.get_tool("framescout") is not None


# ---------------------------------------------------------------------------- failures


FAILING = {
    "raises.py": "raise ValueError('top-level failure')\n",
    "syntax.py": "def broken(:\n",
    "needs_missing.py": "import qm_no_such_library_anywhere\n",
    "garbage.so": b"not an ELF file",
    "windows.pyd": b"MZ",
    "folder.py": None,
}


def test_failing_custom_files_are_logged_and_the_load_goes_on(registry, logs, tmp_path):
    first = write(tmp_path / "first", dict(FAILING, **{"good.py": tool_module("good"), "fine.py": tool_module("fine")}))
    second = write(tmp_path / "second", {"after.py": tool_module("after")})
    registry.load_tools_from_directory([first, second])
    assert set(registry.list_tools()) == set(SHIPPED) | {"good", "fine", "after"}
    errors = {r.getMessage().split(":")[0]: r for r in logs.records if r.name == LOGGER and r.levelname == "ERROR"}
    assert set(errors) == {f"Failed to load tool module {n.split('.')[0]}" for n in FAILING}
    assert all(r.exc_info and r.exc_info[0] is not None for r in errors.values())
    assert errors["Failed to load tool module raises"].getMessage() == \
        "Failed to load tool module raises: top-level failure"
    assert errors["Failed to load tool module needs_missing"].exc_info[0] is ModuleNotFoundError
    assert "SyntaxError" in logs.text


def test_interrupts_from_custom_files_pass_through(registry, tmp_path):
    custom = write(tmp_path / "exits", {"quits.py": "raise SystemExit(4)\n"})
    with pytest.raises(SystemExit):
        registry.load_tools_from_directory(custom)


def test_failing_registration_ends_the_load(registry, tmp_path):
    custom = write(tmp_path / "bad", {"t.py": tool_module("t")})

    def refuse(tool):
        raise RuntimeError("registration refused")

    registry.register_tool = refuse
    try:
        with pytest.raises(RuntimeError, match="registration refused"):
            registry.load_tools_from_directory(custom)
    finally:
        del registry.register_tool


@pytest.mark.parametrize("order, registered", [
    (["locked", "ok"], []),          # the listing error ends the load: the readable one is not loaded
    (["ok", "locked"], ["ok_tool"]),  # what was registered before stays
])
def test_an_unreadable_custom_directory_ends_the_load(order, registered):
    # Run in a child without root's override of permissions.
    base = tempfile.mkdtemp(prefix="qm-unreadable-")
    try:
        os.chmod(base, 0o755)
        locked = os.path.join(base, "locked")
        os.mkdir(locked)
        open(os.path.join(locked, "x.py"), "w").close()
        os.chmod(locked, 0)
        ok = os.path.join(base, "ok")
        os.mkdir(ok)
        with open(os.path.join(ok, "okmod.py"), "w") as f:
            f.write(tool_module("ok_tool"))
        os.chmod(ok, 0o755)
        dirs = [os.path.join(base, name) for name in order]
        script = textwrap.dedent(f"""
            import logging, sys
            logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(levelname)s %(message)s")
            from quillmere.registry.kitroster import ToolRegistry
            r = ToolRegistry()
            try:
                r.load_tools_from_directory({dirs!r})
            except BaseException as exc:
                print("RAISED", type(exc).__name__, exc)
            print("TOOLS", r.list_tools())
        """)
        command = [sys.executable, "-c", script]
        if os.geteuid() == 0:
            if not shutil.which("setpriv"):
                pytest.skip("running as root without setpriv to drop the privileges")
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        env.pop("TOOLS_DIR", None)
        out = subprocess.run(command, capture_output=True, text=True, cwd=base, env=env, timeout=120)
        assert out.returncode == 0, out.stderr
        lines = out.stdout.splitlines()
        assert f"RAISED PermissionError [Errno 13] Permission denied: {locked!r}" in lines
        tools = eval(lines[-1].removeprefix("TOOLS "))
        assert "python_tool_creator" in tools  # the shipped tools were loaded first
        assert [t for t in tools if t == "ok_tool"] == registered
        # Both directories were announced up to the failing one; nothing was reported as skipped.
        assert f"INFO Loading tools from directory: {locked}" in lines
        assert not any("Could not read" in line for line in lines)
    finally:
        os.chmod(os.path.join(base, "locked"), 0o755)
        subprocess.run(["rm", "-rf", base])


@pytest.mark.parametrize("tools_dir, prefix, arg", [(3, None, "tools_dir"), ("x", 1.5, "module_prefix")])
def test_single_directory_arguments_are_checked(registry, tools_dir, prefix, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        registry._load_tools_from_single_directory(tools_dir, prefix)
