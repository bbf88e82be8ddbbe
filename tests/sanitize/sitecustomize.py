"""Loaded by the interpreters of a sanitized test run (scripts/sanitize.sh puts this folder
on PYTHONPATH). Programs from elsewhere that tests start (database servers, browsers) load
none of the project's code and are not built for the sanitizers: they start without the
preloaded runtimes. The interpreter, the environment's own programs (the launcher) and
shell commands keep them, and so does a program that runs one of those in its turn
(setpriv, unshare)."""
import os
import shutil
import subprocess
import sys

_PYTHON = os.path.realpath(sys.executable)
_BIN = os.path.dirname(os.path.abspath(sys.executable))
_popen_init = subprocess.Popen.__init__


_SHELLS = {"sh", "bash", "dash"}


def _runs_ours(program, named_by_path=False):
    program = os.fsdecode(program)
    if os.path.basename(program) in _SHELLS:
        return True
    if os.sep not in program:
        if named_by_path:  # a later word: a bare word is an argument, not a program
            return False
        program = shutil.which(program) or program
    return os.path.realpath(program) == _PYTHON or os.path.dirname(os.path.abspath(program)) == _BIN


def _keeps_runtimes(args, kwargs):
    if kwargs.get("shell"):
        return True
    if kwargs.get("executable") is not None:
        return _runs_ours(kwargs["executable"])
    if isinstance(args, (str, bytes, os.PathLike)):
        return _runs_ours(args)
    # The program itself, or a later word naming a shell, the interpreter or a program of the
    # environment by its path: the program runs that in its turn.
    words = [w for w in args if isinstance(w, (str, bytes, os.PathLike))]
    return bool(words) and (_runs_ours(words[0]) or any(_runs_ours(w, named_by_path=True) for w in words[1:]))


def _init(self, args, *rest, **kwargs):
    if not _keeps_runtimes(args, kwargs):
        env = dict(os.environ if kwargs.get("env") is None else kwargs["env"])
        env.pop("LD_PRELOAD", None)
        kwargs["env"] = env
    _popen_init(self, args, *rest, **kwargs)


subprocess.Popen.__init__ = _init
