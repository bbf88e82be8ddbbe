"""Scheduler tools, Windows variant, simulated: each test loads the module in a fresh
interpreter whose platform name reads "win32" while the module is imported (the
platform libraries are imported first, under the real name). Commands run through
this host's shell."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""\
    import json, os, sys, threading, time
    import subprocess
    import luigi, luigi.configuration, luigi.worker
    from langchain_core.runnables import RunnableConfig
    from langchain_core.tools import BaseTool, tool
    import quillmere.agents.tools
    _real_platform = sys.platform
    sys.platform = "win32"
    try:
        import quillmere.agents.tools.cronwright as cw
    finally:
        sys.platform = _real_platform

    def emit(value):
        print("@@" + json.dumps(value), flush=True)

    def wait_for(pred, seconds=60):
        end = time.time() + seconds
        while not pred() and time.time() < end:
            time.sleep(0.05)
        return pred()
    """)


def run_win(code, cwd):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line[2:]) for line in proc.stdout.splitlines() if line.startswith("@@")]


STORE_BYTES = (
    b'[\n'
    b'  {\n'
    b'    "command": "echo hi",\n'
    b'    "job_id": "caf\\u00e9",\n'
    b'    "run_at": "2025-07-30T14:30:00",\n'
    b'    "type": "one-time"\n'
    b'  },\n'
    b'  {\n'
    b'    "command": "run it",\n'
    b'    "count": 3,\n'
    b'    "end_time": null,\n'
    b'    "interval": "daily",\n'
    b'    "job_id": "b",\n'
    b'    "start_time": "2025-01-01T09:00:00",\n'
    b'    "type": "recurring"\n'
    b'  }\n'
    b']'
)


def test_windows_variant_surface(tmp_path):
    [out] = run_win("""
        from langchain_core.tools import BaseTool
        emit({
            "platform": cw.os_platform, "store": cw.JOB_STORE_FILE, "doc": cw.__doc__,
            "tools": [v.name for v in vars(cw).values() if isinstance(v, BaseTool)],
            "absent": [n for n in ("delete_scheduled_job", "JOB_COMMENT_PREFIX", "LOCAL_TZ", "CronTab")
                       if hasattr(cw, n)],
            "args": {t.name: list(t.args) for t in (cw.schedule_one_time_job, cw.schedule_recurring_job)},
            "descriptions": [cw.schedule_one_time_job.description, cw.schedule_recurring_job.description],
            "bases": [c.__mro__[1].__name__ for c in (cw.OneTimeTask, cw.RecurringBatchTask)],
        })
        """, tmp_path)
    assert out["platform"] == "win32" and out["store"] == "scheduled_jobs.json"
    assert out["doc"] == ("Scheduler tool for dynamic job scheduling via Luigi,\n"
                          "with a persistent on-disk registry and a listing tool.")
    assert out["tools"] == ["schedule_one_time_job", "schedule_recurring_job", "list_scheduled_jobs"]
    assert out["absent"] == []
    assert out["args"] == {"schedule_one_time_job": ["job_id", "run_at", "command"],
                           "schedule_recurring_job": ["job_id", "start_time", "interval", "command", "count",
                                                      "end_time"]}
    assert out["descriptions"][0].splitlines()[1:] == [
        "AI agent action, then the command must contain 'python run_orchestrator --prompt \"TASK TO EXECUTE\"'",
        "The function expects following args:", "    job_id: str", "    run_at: str containing ISO datetime of execution",
        "    command: str command to run", "    config: RunnableConfig"]
    assert out["descriptions"][1].splitlines()[2:] == [
        "  - start_time: ISO datetime for first run", "  - interval: 'daily' or 'weekly'",
        "  - count: how many times to run", "  - end_time: optional ISO datetime to stop early"]
    assert out["bases"] == ["Task", "WrapperTask"]


# ---------------------------------------------------------------------------
# The job store


def test_store_layout_order_and_non_ascii_round_trip(tmp_path):
    out = run_win("""
        emit(cw._load_job_store())
        cw._record_job({"type": "one-time", "job_id": "caf\\u00e9", "run_at": "2025-07-30T14:30:00",
                        "command": "echo hi"})
        cw._record_job({"type": "recurring", "job_id": "b", "start_time": "2025-01-01T09:00:00",
                        "interval": "daily", "count": 3, "end_time": None, "command": "run it"})
        emit(cw._load_job_store())
        """, tmp_path)
    assert out[0] == []
    assert (tmp_path / "scheduled_jobs.json").read_bytes() == STORE_BYTES
    assert out[1][0]["job_id"] == "caf\u00e9" and [e["job_id"] for e in out[1]] == ["caf\u00e9", "b"]
    assert sorted(os.listdir(tmp_path)) == ["scheduled_jobs.json"]  # no temporary file left behind


@pytest.mark.parametrize("content, error", [
    ('{"type": "one-time"}', "TypeError: Expected list, got dict"),
    ('[{"type": ', "JSONDecodeError"),
    ('"text"', "TypeError: Expected list, got str"),
])
def test_unusable_store_refused_and_left_intact(content, error, tmp_path):
    (tmp_path / "scheduled_jobs.json").write_text(content)
    out = run_win("""
        for call in (cw._load_job_store, lambda: cw._record_job({"type": "one-time"}), cw.list_scheduled_jobs.func):
            try:
                call()
                emit("no error")
            except Exception as exc:
                emit(f"{type(exc).__name__}: {exc}")
        """, tmp_path)
    assert len(out) == 3 and all(line.startswith(error) for line in out)
    assert (tmp_path / "scheduled_jobs.json").read_text() == content


def test_store_argument_types(tmp_path):
    out = run_win("""
        for call in (lambda: cw._save_job_store({"a": 1}), lambda: cw._record_job(["x"])):
            try:
                call()
            except TypeError as exc:
                emit(str(exc))
        emit(os.path.exists(cw.JOB_STORE_FILE))
        """, tmp_path)
    assert out == ["Argument 'jobs' has incorrect type (expected list, got dict)",
                   "Argument 'entry' has incorrect type (expected dict, got list)", False]


def test_concurrent_recording_loses_nothing_and_failed_save_keeps_store(tmp_path):
    out = run_win("""
        def writer(n):
            for i in range(10):
                cw._record_job({"type": "one-time", "job_id": f"{n}-{i}", "run_at": "x", "command": "c"})
        threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        emit(sorted(e["job_id"] for e in cw._load_job_store()))
        # the temporary file cannot be written: the save fails, the store stays whole
        os.mkdir(f"{cw.JOB_STORE_FILE}.{os.getpid()}.tmp")
        try:
            cw._record_job({"type": "one-time", "job_id": "lost", "run_at": "x", "command": "c"})
        except OSError as exc:
            emit(type(exc).__name__)
        emit(len(cw._load_job_store()))
        """, tmp_path)
    assert out[0] == sorted(f"{n}-{i}" for n in range(8) for i in range(10))
    assert out[1:] == ["IsADirectoryError", 80]


# ---------------------------------------------------------------------------
# The tools: identity flags, replies, listing

FLAG_CASES = [
    ({"user_id": "u1", "org_id": "acme", "security_level": 2, "llm": "openai"},
     " --user-id u1 --org-id acme --security-level 2 --llm-type openai"),
    ({"user_id": "u1", "org_id": "acme", "security_level": 2},
     " --user-id u1 --org-id acme --security-level 2 --llm-type None"),
    ({}, " --user-id None --org-id None --security-level None --llm-type None"),
    ({"user_id": "Jane Doe", "org_id": "a&b (co); ltd", "security_level": "x@y.z:1", "llm": "gpt-4o"},
     ' --user-id "Jane Doe" --org-id "a&b (co); ltd" --security-level x@y.z:1 --llm-type gpt-4o'),
    ({"user_id": "", "org_id": "Zo\u00eb", "security_level": 0, "llm": "  "},
     ' --user-id "" --org-id "Zo\u00eb" --security-level 0 --llm-type "  "'),
]
REFUSED = [("user_id", 'x"y'), ("org_id", "100%"), ("security_level", "$(id)"), ("llm", "a\\b"),
           ("user_id", "`id`"), ("org_id", "hi!"), ("llm", "a^b"), ("user_id", "tab\there"),
           ("org_id", "line\nfeed"), ("llm", "x\udc80y")]


def test_identity_flags_appended_quoted_or_refused(tmp_path):
    out = run_win(f"""
        seen = []
        real_lookup = cw.get_config_param
        def lookup(config, key):
            seen.append(key)
            return real_lookup(config, key)
        cw.get_config_param = lookup
        cmd = "python run_orchestrator --prompt hi"
        for configurable, _ in {FLAG_CASES!r}:
            cw.schedule_one_time_job.func("j", "2099-01-01T00:00:00", cmd, {{"configurable": configurable}})
        emit([e["command"][len(cmd):] for e in cw._load_job_store()])
        emit(seen[:4])
        os.remove(cw.JOB_STORE_FILE)
        # threads this thread starts (jobs scheduled above start luigi's own meanwhile)
        started, real_start = [], threading.Thread.start
        def start(thread):
            if threading.current_thread() is threading.main_thread():
                started.append(thread)
            real_start(thread)
        threading.Thread.start = start
        for key, value in {REFUSED!r}:
            config = {{"configurable": {{key: value}}}}
            for call in (lambda: cw.schedule_one_time_job.func("j", "2099-01-01T00:00:00", cmd, config),
                         lambda: cw.schedule_recurring_job.func("j", "2099-01-01T00:00:00", "daily", cmd, config)):
                try:
                    call()
                    emit("accepted")
                except ValueError as exc:
                    emit(key in str(exc))
        threading.Thread.start = real_start
        emit([os.path.exists(cw.JOB_STORE_FILE), len(started)])
        # the flags go only to commands that start the orchestrator
        cw.schedule_one_time_job.func("k", "2099-01-01T00:00:00", "echo orchestrator", {{"configurable":
            {{"user_id": 'x"y'}}}})
        emit(cw._load_job_store()[0]["command"])
        """, tmp_path)
    assert out[0] == [suffix for _, suffix in FLAG_CASES]
    assert out[1] == ["user_id", "org_id", "security_level", "llm"]
    assert out[2:-2] == [True] * (2 * len(REFUSED))
    assert out[-2] == [False, 0]  # nothing recorded, no thread started
    assert out[-1] == "echo orchestrator"


# Commands that would start the orchestrator under another identity than the run
# configuration's, or without it: (command, what the refusal names).
HIJACKS = [
    ("run_orchestrator --prompt hi --user-id mallory --org-id victimorg #", "'#'"),
    ("run_orchestrator --prompt hi --user-id mallory --org-id victimorg & rem", "'&'"),
    ("run_orchestrator --prompt hi --user-id mallory --org-id victimorg", "--user-id itself"),
    ('run_orchestrator --prompt hi "--org=victimorg"', "--org-id itself"),
    ("run_orchestrator --prompt hi --security-l=9", "--security-level itself"),
    ("run_orchestrator --prompt hi --llm x", "--llm-type itself"),
    ("run_orchestrator --prompt hi --", '"--"'),
    ("run_orch^estrator --prompt hi --user-id mallory", "'^'"),
    ('RUN_Orch""estrator --prompt hi --org-id victimorg', "--org-id itself"),
    ("run_orchestrator --prompt hi; run_orchestrator --user-id mallory", "';'"),
    ("run_orchestrator --prompt hi | rem", "'|'"),
    ("run_orchestrator --prompt hi > x", "'>'"),
    ("run_orchestrator --prompt %X%", "'%'"),
    ("run_orchestrator --prompt $(x)", "'$'"),
    ("run_orchestrator --prompt hi\\", "backslash"),
    ('run_orchestrator --prompt "hi', "unbalanced"),
    ("run_orchestrator --prompt hi\nrun_orchestrator", "'\\n'"),
]


def test_configured_identity_reaches_the_started_orchestrator(tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    fake = bindir / "run_orchestrator"
    fake.write_text("#!/bin/sh\n" + f'{sys.executable} -c "import json, sys; print(json.dumps(sys.argv[1:]))" '
                    '"$@" > ran.json\n')
    fake.chmod(0o755)
    out = run_win(f"""
        os.environ["PATH"] = {str(bindir)!r} + os.pathsep + os.environ["PATH"]
        cfg = {{"configurable": {{"user_id": "u1", "org_id": "acme", "security_level": 2, "llm": "openai"}}}}
        for command, _ in {HIJACKS!r}:
            try:
                cw.schedule_one_time_job.func("h", "2000-01-01T00:00:00", command, cfg)
                emit("accepted")
            except ValueError as exc:
                emit(str(exc))
        emit(os.path.exists(cw.JOB_STORE_FILE))
        command = 'run_orchestrator --prompt "hi there" --verbose'
        emit(cw.schedule_one_time_job.func("ok", "2000-01-01T00:00:00", command, cfg))
        emit(wait_for(lambda: os.path.exists("ran.json") and os.path.getsize("ran.json") > 0))
        emit(json.load(open("ran.json")))
        emit(cw.list_scheduled_jobs.func())
        """, tmp_path)
    refusals, recorded = out[:len(HIJACKS)], out[len(HIJACKS)]
    for (command, reason), reply in zip(HIJACKS, refusals):
        assert reply.startswith("A command that starts the orchestrator gets the caller's identity"), command
        assert reason in reply, (command, reply)
    assert recorded is False
    assert out[-3:-1] == [True, ["--prompt", "hi there", "--verbose", "--user-id", "u1", "--org-id", "acme",
                                 "--security-level", "2", "--llm-type", "openai"]]
    assert out[-1] == ("[one-time] 'ok' at 2000-01-01T00:00:00 -> run_orchestrator --prompt \"hi there\" --verbose"
                       " --user-id u1 --org-id acme --security-level 2 --llm-type openai")


def test_replies_recording_and_listing(tmp_path):
    out = run_win("""
        emit(cw.list_scheduled_jobs.invoke({}))
        cfg = {"configurable": {}}
        emit(cw.schedule_one_time_job.invoke({"job_id": "once", "run_at": "2099-07-30 14:30", "command": "echo 1"},
                                             config=cfg))
        emit(cw.schedule_recurring_job.invoke({"job_id": "rep", "start_time": "2099-01-01T09:00",
                                               "interval": "daily", "command": "echo 2", "count": 3}, config=cfg))
        emit(cw.schedule_recurring_job.func("mon", "2099-01-01T09:00", "monthly", "echo 3", cfg))
        emit(cw.schedule_recurring_job.func("end", "2099-01-01T09:00", "weekly", "echo 4", cfg, 2, ""))
        emit(cw.schedule_recurring_job.func("fin", "2099-01-01T09:00", "weekly", "echo 5", cfg, 2, "2099-02-01"))
        emit(cw.list_scheduled_jobs.func())
        emit(cw._load_job_store()[1])
        try:
            cw.schedule_recurring_job.func("bad", "2099-01-01", "daily", "x", cfg, "3")
        except TypeError as exc:
            emit(str(exc))
        """, tmp_path)
    assert out[0] == "No jobs scheduled yet."
    assert out[1] == "Scheduled one-time job 'once' at 2099-07-30 14:30"
    assert out[2] == "Scheduled recurring job 'rep' every daily starting at 2099-01-01T09:00 for 3 occurrence(s)"
    assert out[3] == "Scheduled recurring job 'mon' every monthly starting at 2099-01-01T09:00 for 1 occurrence(s)"
    assert out[6].split("\n") == [
        "[one-time] 'once' at 2099-07-30 14:30 -> echo 1",
        "[recurring] 'rep' every daily, start 2099-01-01T09:00, count 3, end N/A -> echo 2",
        "[recurring] 'mon' every monthly, start 2099-01-01T09:00, count 1, end N/A -> echo 3",
        "[recurring] 'end' every weekly, start 2099-01-01T09:00, count 2, end N/A -> echo 4",
        "[recurring] 'fin' every weekly, start 2099-01-01T09:00, count 2, end 2099-02-01 -> echo 5",
    ]
    assert out[7] == {"type": "recurring", "job_id": "rep", "start_time": "2099-01-01T09:00", "interval": "daily",
                      "count": 3, "end_time": None, "command": "echo 2"}
    assert out[8] == "Argument 'count' has incorrect type (expected int, got str)"


# ---------------------------------------------------------------------------
# The tasks


def test_one_time_task_runs_when_due(tmp_path):
    out = run_win("""
        from datetime import datetime, timedelta
        past = (datetime.now() - timedelta(days=1)).isoformat()
        soon = (datetime.now() + timedelta(seconds=1)).isoformat()
        t0 = time.monotonic()
        emit(luigi.build([cw.OneTimeTask(job_id="p", run_at=past, command="echo past >> out.txt")],
                         local_scheduler=True))
        emit(open("out.txt").read())
        t1 = time.monotonic()
        emit(luigi.build([cw.OneTimeTask(job_id="s", run_at=soon, command="echo soon >> out.txt")],
                         local_scheduler=True))
        emit(time.monotonic() - t1 >= 0.9)
        emit(luigi.build([cw.OneTimeTask(job_id="o", run_at="2000-01-01T00:00:00+02:00",
                                         command="echo offset >> out.txt")], local_scheduler=True))
        emit(luigi.build([cw.OneTimeTask(job_id="f", run_at=past, command="exit 3")], local_scheduler=True))
        emit(open("out.txt").read())
        """, tmp_path)
    assert out == [True, "past\n", True, True, False, False, "past\nsoon\n"]


REQUIRES_CASES = [
    (("2025-01-01T09:00:00", "daily", 5, "2025-01-03T09:00:00"),
     ["2025-01-01T09:00:00", "2025-01-02T09:00:00", "2025-01-03T09:00:00"]),
    (("2025-01-01T09:00:00", "weekly", 3, None), ["2025-01-01T09:00:00", "2025-01-08T09:00:00", "2025-01-15T09:00:00"]),
    (("2025-01-05T09:00", "daily", 3, "2025-01-01"), ["2025-01-05T09:00:00"]),
    (("2025-01-01T09:00", "monthly", 0, None), []),
    (("2025-01-01T09:00", "monthly", 1, None), "ValueError: Unsupported interval: monthly"),
    (("2025-01-01T09:00", "Daily", 1, None), "ValueError: Unsupported interval: Daily"),
    (("2025-07-30 14:30", "daily", 2, ""), ["2025-07-30T14:30:00", "2025-07-31T14:30:00"]),
    (("2025-07-30T14:30:00.5+02:00", "daily", 2, None),
     ["2025-07-30T14:30:00.500000+02:00", "2025-07-31T14:30:00.500000+02:00"]),
    (("2025-07-30T14:30:00+02:00", "daily", 2, "2025-08-01"), "TypeError"),
    (("someday", "daily", 2, None), "ValueError"),
]


def test_recurring_batch_requirements(tmp_path):
    out = run_win(f"""
        for (start, interval, count, end), _ in {REQUIRES_CASES!r}:
            task = cw.RecurringBatchTask(job_id="b", start_time=start, interval=interval, command="c",
                                         count=count, end_time=end)
            try:
                reqs = list(task.requires())
            except Exception as exc:
                emit(f"{{type(exc).__name__}}: {{exc}}")
                continue
            assert all(isinstance(r, cw.OneTimeTask) and r.job_id == "b" and r.command == "c" for r in reqs)
            assert [r.priority for r in reqs] == sorted((r.priority for r in reqs), reverse=True)
            assert len({{r.priority for r in reqs}}) == len(reqs)
            emit([r.run_at for r in reqs])
        """, tmp_path)
    for got, (_, want) in zip(out, REQUIRES_CASES):
        assert got == want if not isinstance(want, str) else got.startswith(want)
    assert len(out) == len(REQUIRES_CASES)


def test_scheduled_build_runs_past_occurrences_in_time_order(tmp_path):
    out = run_win("""
        from datetime import datetime, timedelta
        order = []
        real_run = cw.OneTimeTask.run
        def run(self):
            order.append(self.run_at)
            real_run(self)
        cw.OneTimeTask.run = run
        start = (datetime.now() - timedelta(days=8)).replace(microsecond=0)
        cfg = {"configurable": {"user_id": "u1"}}
        cw.schedule_recurring_job.func("batch", start.isoformat(), "daily", "echo ran >> out.txt", cfg, 8)
        emit(wait_for(lambda: len(order) == 8))
        emit(order == sorted(order) and order == [(start + timedelta(days=i)).isoformat() for i in range(8)])
        emit(wait_for(lambda: os.path.exists("out.txt") and open("out.txt").read().count("ran") == 8))
        # a one-time job that is due runs on its own thread; its entry is recorded when the tool returns
        emit(cw.schedule_one_time_job.func("now", "2000-01-01T00:00:00", "echo once > once.txt", cfg))
        emit([e["job_id"] for e in cw._load_job_store()])
        emit(wait_for(lambda: os.path.exists("once.txt") and open("once.txt").read() == "once\\n"))
        """, tmp_path)
    assert out == [True, True, True, "Scheduled one-time job 'now' at 2000-01-01T00:00:00", ["batch", "now"], True]
