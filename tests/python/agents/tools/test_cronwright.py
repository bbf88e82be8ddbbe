"""Scheduler tools on Linux: one-time jobs through `at`, recurring ones in the crontab.

The real programs run for a throwaway system user: PATH wrappers call
`runuser -u <user> -- /usr/bin/at|atq|atrm` and `/usr/bin/crontab -u <user>`, and the
module sees the process as that user. Root's queue and crontab are never touched.
Failure paths use small PATH fakes instead.
"""
import os
import pwd
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import uuid
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

import crontab as crontab_lib
import pytest

import quillmere.agents.tools.cronwright as cw

ET = ZoneInfo("America/New_York")
NEEDS_ROOT = pytest.mark.skipif(
    os.geteuid() != 0 or not all(shutil.which(p) for p in ("useradd", "userdel", "runuser")) or
    not all(os.path.exists(p) for p in ("/usr/bin/at", "/usr/bin/atq", "/usr/bin/atrm", "/usr/bin/crontab")),
    reason="needs root, at and cron",
)


def _write_exe(path, text):
    with open(path, "w") as fh:
        fh.write(text)
    os.chmod(path, 0o755)


def _run(*argv, **kw):
    return subprocess.run(list(argv), capture_output=True, text=True, **kw)


# ---------------------------------------------------------------------------
# The throwaway user and its wrappers


class Host:
    """The throwaway user's queue and crontab, seen through the real programs."""

    def __init__(self, user, bindir):
        self.user = user
        self.bindir = bindir

    def atq(self):
        return _run("/usr/sbin/runuser", "-u", self.user, "--", "/usr/bin/atq").stdout

    def at_jobs(self):
        return [line.split()[0] for line in self.atq().splitlines() if line.strip()]

    def at_script(self, number):
        return _run("/usr/sbin/runuser", "-u", self.user, "--", "/usr/bin/at", "-c", number).stdout

    def crontab(self):
        return _run("/usr/bin/crontab", "-u", self.user, "-l").stdout

    def set_crontab(self, text):
        proc = subprocess.run(["/usr/bin/crontab", "-u", self.user, "-"], input=text, text=True,
                              capture_output=True)
        assert proc.returncode == 0, proc.stderr

    def clear(self):
        for number in self.at_jobs():
            _run("/usr/sbin/runuser", "-u", self.user, "--", "/usr/bin/atrm", number)
        _run("/usr/bin/crontab", "-u", self.user, "-r")


@pytest.fixture(scope="module")
def throwaway_user():
    user = "qmcron" + uuid.uuid4().hex[:8]
    proc = _run("useradd", "--system", "--no-create-home", "--shell", "/bin/sh", user)
    assert proc.returncode == 0, proc.stderr
    host = Host(user, None)
    try:
        yield host
    finally:
        host.clear()
        _run("userdel", user)
        if os.path.exists(f"/var/spool/cron/crontabs/{user}"):
            os.remove(f"/var/spool/cron/crontabs/{user}")


@pytest.fixture
def host(throwaway_user, monkeypatch):
    user = throwaway_user.user
    bindir = tempfile.mkdtemp(prefix="qmcron-bin-")
    for prog in ("at", "atq", "atrm"):
        _write_exe(os.path.join(bindir, prog), f'#!/bin/sh\nexec /usr/sbin/runuser -u {user} -- /usr/bin/{prog} "$@"\n')
    _write_exe(os.path.join(bindir, "crontab"), f'#!/bin/sh\nexec /usr/bin/crontab -u {user} "$@"\n')
    throwaway_user.bindir = bindir
    throwaway_user.clear()
    monkeypatch.setenv("PATH", bindir + os.pathsep + os.environ["PATH"])
    monkeypatch.setattr(crontab_lib, "CRON_COMMAND", os.path.join(bindir, "crontab"))
    uid = pwd.getpwnam(user).pw_uid
    monkeypatch.setattr(os, "getuid", lambda: uid)  # the module acts as the throwaway user
    try:
        yield throwaway_user
    finally:
        monkeypatch.undo()
        throwaway_user.clear()
        shutil.rmtree(bindir, ignore_errors=True)


# ---------------------------------------------------------------------------
# PATH fakes for at/atq/atrm


@pytest.fixture
def fakes(tmp_path, monkeypatch):
    """A PATH holding only fakes written per test; each fake logs its argv and stdin."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    log = tmp_path / "calls.log"

    def make(name, body):
        _write_exe(bindir / name, textwrap.dedent(f"""\
            #!/bin/sh
            {{ printf '%s' "{name}"; for a in "$@"; do printf ' [%s]' "$a"; done; echo; }} >> {log}
            """) + textwrap.dedent(body))

    def calls():
        return log.read_text().splitlines() if log.exists() else []

    # Only the fakes: the real at must never run for this process's own user.
    monkeypatch.setenv("PATH", str(bindir))
    make.calls = calls
    make.dir = bindir
    return make


def _accepting_at(make, stdin_to):
    make("at", f"/bin/cat > {stdin_to}\necho 'warning: commands will be executed using /bin/sh' >&2\n")


# ---------------------------------------------------------------------------
# The module and its tool declarations


def test_job_queue_variant_surface():
    from langchain_core.tools import BaseTool

    assert cw.os_platform == sys.platform
    assert cw.JOB_COMMENT_PREFIX == "quillmere:"
    assert cw.LOCAL_TZ == ET
    assert cw.CronTab is crontab_lib.CronTab
    assert cw.__doc__ == ("Scheduler tool for dynamic job scheduling via Luigi,\n"
                          "with a persistent on-disk registry and a listing tool.")
    tools = [v for v in vars(cw).values() if isinstance(v, BaseTool)]
    assert [t.name for t in tools] == ["schedule_one_time_job", "schedule_recurring_job",
                                       "list_scheduled_jobs", "delete_scheduled_job"]
    assert cw.schedule_recurring_job.description == (
        "Schedule a recurring cron job.\n"
        "  - minute, hour: integers 0\u201359 / 0\u201323 in local ET (required)\n"
        "  - day_of_month, month, day_of_week: cron fields (default '*')\n"
        "  - command: shell command to run\n"
        "\n"
        "Converts local ET schedule to UTC when writing to crontab.")
    assert cw.schedule_one_time_job.description.splitlines()[1] == (
        '  - run_at: ISO datetime in local ET (e.g. "2025-07-30T14:30:00")')
    props = cw.schedule_recurring_job.args
    assert list(props) == ["job_id", "minute", "hour", "day_of_month", "month", "day_of_week", "command"]
    assert props["day_of_week"]["default"] == "*" and props["command"]["default"] == ""
    assert list(cw.delete_scheduled_job.args) == ["job_id"]
    assert cw.list_scheduled_jobs.args == {}


@pytest.mark.parametrize("call", [
    lambda: cw.schedule_one_time_job.func(None, "2025-07-30", "x"),
    lambda: cw.schedule_one_time_job.func("a", 5, "x"),
    lambda: cw.schedule_recurring_job.func("a", 1, 2, command=b"x"),
    lambda: cw.delete_scheduled_job.func(7),
])
def test_text_parameters_checked_on_entry(call, fakes):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()
    assert fakes.calls() == []


# ---------------------------------------------------------------------------
# One-time jobs: the time and script that `at` receives


@pytest.mark.parametrize("run_at, at_time, utc_text", [
    ("2025-01-15T09:05:00", "14:05 UTC 2025-01-15", "2025-01-15T14:05:00+00:00"),          # EST
    ("2025-07-30T14:30:00", "18:30 UTC 2025-07-30", "2025-07-30T18:30:00+00:00"),          # EDT
    ("2025-07-30T14:30:45.250", "18:30 UTC 2025-07-30", "2025-07-30T18:30:45.250000+00:00"),  # seconds dropped
    ("2025-07-30 14:30", "18:30 UTC 2025-07-30", "2025-07-30T18:30:00+00:00"),
    ("2025-07-30", "04:00 UTC 2025-07-30", "2025-07-30T04:00:00+00:00"),                   # date alone: midnight
    ("2025-07-30T22:00:00", "02:00 UTC 2025-07-31", "2025-07-31T02:00:00+00:00"),          # midnight wrap
    ("2025-03-09T02:30", "07:30 UTC 2025-03-09", "2025-03-09T07:30:00+00:00"),             # skipped hour: EST
    ("2025-11-02T01:30", "05:30 UTC 2025-11-02", "2025-11-02T05:30:00+00:00"),             # repeated hour: EDT
    ("2025-07-30T14:30:00Z", "14:30 UTC 2025-07-30", "2025-07-30T14:30:00+00:00"),
    ("2025-07-30T14:30:00+02:00", "12:30 UTC 2025-07-30", "2025-07-30T12:30:00+00:00"),
])
def test_one_time_converts_eastern_to_utc(run_at, at_time, utc_text, fakes, tmp_path):
    _accepting_at(fakes, tmp_path / "script")
    reply = cw.schedule_one_time_job.invoke({"job_id": "rep", "run_at": run_at, "command": "true"})
    assert reply == f"Scheduled one-time job 'rep' at local {run_at} (UTC {utc_text}) via at"
    assert fakes.calls() == [f"at [{at_time}]"]


@pytest.mark.parametrize("command, second_line", [
    ("", "/bin/bash -lc ''"),
    ("echo it's", "/bin/bash -lc 'echo it'\"'\"'s'"),
    ("/usr/bin/backup.sh", "/bin/bash -lc /usr/bin/backup.sh"),
    ("echo a; rm -rf ~ # $HOME 100%", "/bin/bash -lc 'echo a; rm -rf ~ # $HOME 100%'"),
])
def test_one_time_script(command, second_line, fakes, tmp_path):
    _accepting_at(fakes, tmp_path / "script")
    cw.schedule_one_time_job.func("nightly.db-1", "2030-01-01T00:00", command)
    assert (tmp_path / "script").read_text() == f"# quillmere:nightly.db-1\n{second_line}\n"


@pytest.mark.parametrize("body, message", [
    ("echo 'Garbled time' >&2; echo ignored; exit 1", "at scheduling failed: Garbled time"),
    ("echo '  only on stdout  '; exit 1", "at scheduling failed: only on stdout"),
])
def test_at_refusal_raises(body, message, fakes):
    fakes("at", "/bin/cat > /dev/null\n" + body)
    with pytest.raises(RuntimeError) as info:
        cw.schedule_one_time_job.func("j", "2030-01-01T00:00", "true")
    assert str(info.value) == message


def test_bad_time_or_missing_at(fakes):
    with pytest.raises(ValueError):
        cw.schedule_one_time_job.func("j", "tomorrow at noon", "true")
    with pytest.raises(FileNotFoundError):  # no `at` on PATH
        cw.schedule_one_time_job.func("j", "2030-01-01T00:00", "true")
    with pytest.raises(FileNotFoundError):  # no `atq` on PATH
        cw.list_scheduled_jobs.func()
    assert fakes.calls() == []


HOSTILE_IDS = ["", "a\nb", "a b", "x" * 65, "ab;rm -rf /", "caf\u00e9", "a#b", "../x"]


@pytest.mark.parametrize("job_id", HOSTILE_IDS)
def test_hostile_job_ids_refused_before_anything_runs(job_id, fakes, tmp_path):
    _accepting_at(fakes, tmp_path / "script")
    fakes("atq", "echo '1\tMon Jan  1 00:00:00 2030 a nobody'\n")
    for call in (lambda: cw.schedule_one_time_job.func(job_id, "2030-01-01T00:00", "true"),
                 lambda: cw.schedule_recurring_job.func(job_id, 0, 9, command="true"),
                 lambda: cw.delete_scheduled_job.func(job_id)):
        with pytest.raises(ValueError, match="Invalid job_id"):
            call()
    assert fakes.calls() == []


def test_longest_and_widest_job_id_accepted(fakes, tmp_path):
    _accepting_at(fakes, tmp_path / "script")
    job_id = ("Az09_.-:@" * 8)[:64]
    cw.schedule_one_time_job.func(job_id, "2030-01-01T00:00", "true")
    assert (tmp_path / "script").read_text().startswith(f"# quillmere:{job_id}\n")


# ---------------------------------------------------------------------------
# Listing and deletion over a faked queue: ownership and atrm's status


def test_only_the_process_users_queue_lines_are_used(fakes, tmp_path, monkeypatch):
    me = pwd.getpwuid(os.getuid()).pw_name
    fakes("atq", f"""\
        printf '3\\tMon Jan  1 00:00:00 2030 a {me}\\n4\\tMon Jan  1 00:00:00 2030 a alice\\n'
        """)
    fakes("at", "echo '# quillmere:job'\n")
    fakes("atrm", "exit 0\n")
    monkeypatch.setattr(cw, "CronTab", None)
    assert cw.list_scheduled_jobs.func() == "python-crontab not installed."
    assert cw.delete_scheduled_job.func("job") == "python-crontab not installed."
    assert fakes.calls() == ["atq", "atq", "at [-c] [3]", "atrm [3]"]


def test_job_atrm_could_not_remove_is_not_reported_deleted(fakes, host):
    # atq and at -c are real (as the throwaway user); atrm fails.
    cw.schedule_one_time_job.func("stuck", "2099-01-01T00:00", "true")
    number = host.at_jobs()[0]
    fakes("atrm", "echo \"Cannot find jobid $1\" >&2; exit 1\n")
    os.environ["PATH"] = f"{fakes.dir}:{host.bindir}"
    reply = cw.delete_scheduled_job.func("stuck")
    assert reply == (f"No scheduled jobs found with job_id 'stuck'; not removed: at job {number} "
                     f"(Cannot find jobid {number})")
    assert host.at_jobs() == [number]


# ---------------------------------------------------------------------------
# Real at and crontab, for the throwaway user


@NEEDS_ROOT
def test_one_time_job_queued_listed_and_deleted(host):
    reply = cw.schedule_one_time_job.func("report", "2099-07-30T14:30:00", "echo it's")
    assert reply.endswith("(UTC 2099-07-30T18:30:00+00:00) via at")
    [number] = host.at_jobs()
    assert "\n# quillmere:report\n/bin/bash -lc 'echo it'\"'\"'s'\n" in host.at_script(number)
    assert "Thu Jul 30 18:30:00 2099" in host.atq() or "2099-07-30 18:30" in host.atq()

    listing = cw.list_scheduled_jobs.func()
    assert listing.splitlines()[0] == "One-time jobs (at):"
    assert listing.splitlines()[1].startswith(f"  {number}\t")
    assert listing.endswith("\n\nNo recurring cron jobs found.")

    assert cw.delete_scheduled_job.func("report") == f"Deleted: at job {number}"
    assert host.at_jobs() == []
    assert cw.list_scheduled_jobs.func() == "No one-time jobs in at-queue.\n\nNo recurring cron jobs found."


@NEEDS_ROOT
def test_a_job_is_deleted_only_by_its_own_marker(host):
    cw.schedule_one_time_job.func("victim", "2099-01-01T00:00", "true")
    for command in ("true\n# quillmere:victim", "true\r# quillmere:victim", "true\x00x"):
        with pytest.raises(ValueError, match="single line"):
            cw.schedule_one_time_job.func("mallory", "2099-01-01T00:00", command)
    # Line separators the shell does not break on stay inside the command's one line.
    cw.schedule_one_time_job.func("mallory", "2099-01-01T00:00", "true\u2028# quillmere:victim\u2028")
    # A job queued before commands were checked, whose script holds another job's marker.
    proc = subprocess.run([os.path.join(host.bindir, "at"), "00:00 UTC 2099-01-01"], text=True, capture_output=True,
                          input="# quillmere:older\n/bin/bash -lc true\n# quillmere:victim\n")
    assert proc.returncode == 0, proc.stderr
    victim, mallory, older = sorted(host.at_jobs(), key=int)
    assert "# quillmere:victim" in host.at_script(mallory)
    assert cw.delete_scheduled_job.func("victim") == f"Deleted: at job {victim}"
    assert sorted(host.at_jobs(), key=int) == [mallory, older]
    assert cw.delete_scheduled_job.func("mallory") == f"Deleted: at job {mallory}"
    assert cw.delete_scheduled_job.func("older") == f"Deleted: at job {older}"


@NEEDS_ROOT
def test_past_time_refused_by_at(host):
    with pytest.raises(RuntimeError, match="^at scheduling failed: .*past"):
        cw.schedule_one_time_job.func("late", "2001-01-01T00:00", "true")
    assert host.at_jobs() == []


@NEEDS_ROOT
def test_deleting_ab_leaves_abc(host):
    for job_id in ("ab", "abc", "ab"):
        cw.schedule_one_time_job.func(job_id, "2099-01-01T00:00", "true")
    for job_id in ("ab", "abc", "ab"):
        cw.schedule_recurring_job.func(job_id, 0, 9, command="true")
    numbers = host.at_jobs()
    ours = sorted(n for n in numbers if "# quillmere:ab\n" in host.at_script(n))
    reply = cw.delete_scheduled_job.func("ab")
    assert reply == ("Deleted: " + ", ".join(f"at job {n}" for n in sorted(ours, key=numbers.index)) +
                     ", cron job 'ab', cron job 'ab'")
    [left] = host.at_jobs()
    assert "# quillmere:abc\n" in host.at_script(left)
    assert [c for c in host.crontab().splitlines() if "quillmere:" in c] == [
        c for c in host.crontab().splitlines() if c.endswith("# quillmere:abc")]
    assert cw.delete_scheduled_job.func("ab") == "No scheduled jobs found with job_id 'ab'"


def _utc_hour(hour):
    local = datetime.now(ET).replace(hour=hour, minute=0, second=0, microsecond=0, fold=0)
    return local.astimezone(timezone.utc).hour


@NEEDS_ROOT
def test_recurring_entry_written_listed_and_confirmed(host):
    reply = cw.schedule_recurring_job.invoke({"job_id": "backup", "minute": 5, "hour": 9,
                                              "command": "/usr/bin/backup.sh --all"})
    utc = _utc_hour(9)
    assert reply == f"Scheduled recurring cron job 'backup' at local 09:05 ET (UTC {utc:02d}:05) every */*/*"
    assert host.crontab().splitlines()[-1] == f"5 {utc} * * * /bin/bash -lc '/usr/bin/backup.sh --all' # quillmere:backup"
    listing = cw.list_scheduled_jobs.func()
    assert listing == ("No one-time jobs in at-queue.\n\nRecurring cron jobs:\n"
                       f"  [backup] 5 {utc} * * * \u2192 /bin/bash -lc '/usr/bin/backup.sh --all'")


@NEEDS_ROOT
@pytest.mark.parametrize("day_of_week, written", [
    ("mon", "2"),
    ("1-5", "2,3,4,5,6"),
    ("*/2", "0,1,3,5"),
    ("sun,sat", "0,1"),
    ("7", "1"),
    ("MON-wed/2", "2,4"),
    ("*", "*"),
])
def test_evening_weekdays_move_with_the_utc_day(day_of_week, written, host):
    # 22:00 Eastern is the next day in UTC, summer and winter alike.
    reply = cw.schedule_recurring_job.func("eve", 0, 22, day_of_week=day_of_week, command="true")
    assert reply.endswith(f") every {day_of_week}/*/*")
    assert host.crontab().splitlines()[-1] == f"0 {_utc_hour(22)} * * {written} /bin/bash -lc true # quillmere:eve"


@NEEDS_ROOT
def test_morning_weekdays_unchanged_and_restricted_days_refused_at_night(host):
    cw.schedule_recurring_job.func("morn", 0, 9, day_of_month="1", month="jan", day_of_week="mon", command="true")
    assert host.crontab().splitlines()[-1].startswith(f"0 {_utc_hour(9)} 1 jan mon ")
    before = host.crontab()
    for fields in ({"day_of_month": "1"}, {"month": "6"}, {"day_of_month": "*/2", "day_of_week": "mon"}):
        with pytest.raises(ValueError, match="next day in UTC"):
            cw.schedule_recurring_job.func("night", 0, 23, command="true", **fields)
    assert host.crontab() == before


@NEEDS_ROOT
@pytest.mark.parametrize("args, error", [
    ({"minute": None, "hour": 9}, "Must specify both minute and hour for a cron job in local time"),
    ({"minute": 0, "hour": None}, "Must specify both minute and hour for a cron job in local time"),
    ({"minute": 60, "hour": 9}, "minute must be in"),
    ({"minute": 0, "hour": 24}, "hour must be in"),
    ({"minute": 0, "hour": 9, "day_of_week": "8"}, None),
    ({"minute": 0, "hour": 9, "day_of_week": None}, None),
    ({"minute": 0, "hour": 9, "day_of_week": "1 2"}, None),
    ({"minute": 0, "hour": 9, "day_of_month": "1\n* * * * * touch /tmp/owned"}, None),
    ({"minute": 0, "hour": 9, "month": "1 # note"}, None),
    ({"minute": 0, "hour": 22, "day_of_week": "mon/2"}, "Unsupported day_of_week"),
    ({"minute": 0, "hour": 22, "day_of_week": "funday"}, "Unsupported day_of_week"),
    ({"minute": 0, "hour": 22, "day_of_week": "mon\udc80"}, "Unsupported day_of_week"),
    ({"minute": 0, "hour": 9, "command": "true\n* * * * * touch /tmp/owned"}, "single line"),
    ({"minute": 0, "hour": 9, "command": "true\rx"}, "single line"),
    ({"minute": 0, "hour": 9, "command": "true\x00x"}, "single line"),
])
def test_hostile_or_bad_fields_refused_nothing_written(args, error, host):
    host.set_crontab("MAILTO=ops\n# keep me\n15 3 * * * /usr/bin/foreign --flag # their note\n")
    before = host.crontab()
    with pytest.raises((ValueError, KeyError), match=error):
        cw.schedule_recurring_job.func("bad", **{"command": "true", **args})
    assert host.crontab() == before


@NEEDS_ROOT
def test_commands_with_hash_and_percent_survive_the_crontab(host):
    command = "printf '%s\\n' 'a # b' 100% \"$HOME\" >> /tmp/out # trailing"
    cw.schedule_recurring_job.func("tricky", 0, 9, command=command)
    [entry] = [job for job in crontab_lib.CronTab(user=True) if job.comment == "quillmere:tricky"]
    assert shlex.split(entry.command) == ["/bin/bash", "-lc", command]
    assert "\\%" in host.crontab()  # cron's own escape for a literal %
    assert "[tricky]" in cw.list_scheduled_jobs.func()
    assert cw.delete_scheduled_job.func("tricky") == "Deleted: cron job 'tricky'"
    assert "quillmere" not in host.crontab()


@NEEDS_ROOT
def test_foreign_crontab_lines_survive_every_write(host):
    foreign = ("SHELL=/bin/sh\nMAILTO=ops\n# a note of their own\n"
               "15 3 * * * /usr/bin/foreign --flag # their note\n"
               "@reboot /usr/bin/other\n"
               "0 1 * * 0 /usr/bin/weekly %stdin\n")
    host.set_crontab(foreign)
    cw.schedule_recurring_job.func("mine", 30, 10, command="true")
    cw.schedule_recurring_job.func("mine2", 30, 11, command="true")
    cw.delete_scheduled_job.func("mine")
    cw.delete_scheduled_job.func("nothing-here")  # writes the crontab back all the same
    assert host.crontab() == foreign + f"30 {_utc_hour(11)} * * * /bin/bash -lc true # quillmere:mine2\n"


def _entry(job_id):
    return f"0 {_utc_hour(9)} * * * /bin/bash -lc true # quillmere:{job_id}"


EARLIER = "15 3 * * * /f\n\n{a}\n\n{b}\n\n{c}\n"  # written with a blank line before each entry


@NEEDS_ROOT
@pytest.mark.parametrize("before, steps, after", [
    ("", ["+a", "+b"], "{a}\n{b}\n"),
    ("15 3 * * * /f\n", ["+a", "+b", "-a"], "15 3 * * * /f\n{b}\n"),
    ("15 3 * * * /f\n", ["+a", "-a", "-zz"], "15 3 * * * /f\n"),
    ("# head\n\n15 3 * * * /f\n\n# tail\n", ["+a", "+b", "-a", "-b"], "# head\n\n15 3 * * * /f\n\n# tail\n"),
    ("MAILTO=ops\n{a}\n{b}\n", ["-a"], "MAILTO=ops\n{b}\n"),  # the setting stays with the next entry
    (EARLIER, ["-b"], "15 3 * * * /f\n\n{a}\n\n{c}\n"),
    (EARLIER, ["-b", "-a", "-c"], "15 3 * * * /f\n"),
    (EARLIER, ["+d"], "15 3 * * * /f\n\n{a}\n\n{b}\n\n{c}\n{d}\n"),
], ids=["empty", "foreign", "nothing-to-delete", "foreign-blank-lines", "setting", "earlier-delete-one",
        "earlier-delete-all", "earlier-add"])
def test_crontab_writes_add_no_blank_lines_and_deletes_leave_none(before, steps, after, host):
    entries = {job_id: _entry(job_id) for job_id in "abcd"}
    if before:
        host.set_crontab(before.format(**entries))
    for step in steps:
        if step[0] == "+":
            cw.schedule_recurring_job.func(step[1:], 0, 9, command="true")
        else:
            cw.delete_scheduled_job.func(step[1:])
    assert host.crontab() == after.format(**entries)


@NEEDS_ROOT
def test_concurrent_scheduling_keeps_every_entry(host):
    errors = []

    def schedule(i):
        try:
            cw.schedule_recurring_job.func(f"par{i}", i, 9, command=f"echo {i}")
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=schedule, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    marked = sorted(line.rsplit("# quillmere:", 1)[1] for line in host.crontab().splitlines() if "quillmere:" in line)
    assert marked == [f"par{i}" for i in range(8)]


@NEEDS_ROOT
def test_atd_runs_the_queued_command(host, monkeypatch):
    others = _run("/usr/bin/atq").stdout.strip()
    if others:
        pytest.skip("other users have queued jobs; atd -s would run them")
    if shutil.which("atd", path="/usr/sbin") is None:
        pytest.skip("atd not installed")
    workdir = tempfile.mkdtemp(prefix="qmcron-run-")
    try:
        os.chown(workdir, pwd.getpwnam(host.user).pw_uid, -1)
        os.chmod(workdir, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        monkeypatch.chdir(workdir)
        out = os.path.join(workdir, "out")
        command = f"printf '%s|' \"it's\" 'a # b' '50%' '$NOT_EXPANDED' \"$0\" > {out}"
        now = datetime.now(ET)
        if now.second > 50:
            time.sleep(61 - now.second)
            now = datetime.now(ET)
        cw.schedule_one_time_job.func("e2e", now.strftime("%Y-%m-%dT%H:%M"), command)
        proc = _run("/usr/sbin/atd", "-s")
        assert proc.returncode == 0, proc.stderr
        for _ in range(300):
            if os.path.exists(out) and open(out).read():
                break
            time.sleep(0.1)
        assert open(out).read() == "it's|a # b|50%|$NOT_EXPANDED|/bin/bash|"
        assert host.at_jobs() == []
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# ---------------------------------------------------------------------------
# Without python-crontab


def test_without_the_crontab_library(tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    log = tmp_path / "calls.log"
    for name, body in {
        "at": "cat > /dev/null; echo '# quillmere:gone'",
        "atq": f"printf '9\\tMon Jan  1 00:00:00 2030 a %s\\n' \"$(id -un)\"",
        "atrm": "exit 0",
    }.items():
        _write_exe(bindir / name, f'#!/bin/sh\necho "{name} $*" >> {log}\n{body}\n')
    code = textwrap.dedent("""\
        import sys
        sys.modules["crontab"] = None
        import quillmere.agents.tools.cronwright as cw
        print(repr(cw.CronTab))
        print(cw.schedule_one_time_job.func("gone", "2030-01-01T00:00", "true"))
        print(cw.schedule_recurring_job.func("gone", 0, 9, command="true"))
        print(cw.list_scheduled_jobs.func())
        print(cw.delete_scheduled_job.func("gone"))
        try:
            cw.schedule_recurring_job.func("gone", None, 9)
        except ValueError as exc:
            print(exc)
        """)
    env = dict(os.environ, PATH=f"{bindir}:{os.environ['PATH']}")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr
    install = ("python-crontab is not installed. Install with 'pip install python-crontab' to enable "
               "scheduling on this platform.")
    assert proc.stdout.splitlines() == [
        "None", install, install, "python-crontab not installed.", "python-crontab not installed.",
        "Must specify both minute and hour for a cron job in local time"]
    # the one-time tool never started `at`; deletion still removed the queued job
    assert log.read_text().splitlines() == ["atq ", "atq ", "at -c 9", "atrm 9"]
