"""Time to the first answer of the `quillmere` command with the embedded model, in one run.

The command starts the model server and builds the orchestrator at the same time. Measured here,
each the median of --runs runs:

  load   the model server alone: started, until it answers /v1/models
  build  the command with a server that is up at once: start to the first reply
  first  the command with a server that takes --load seconds to load: start to the first reply

A serial start (the server first, then the build) takes load + build; the overlapped start takes
`first`, ideally max(load, build). The script prints the three figures, the serial sum and the
ratio first / (load + build) (target: well under 1 when load and build are alike).

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_main.py [--runs N] [--load S]

The server is the stand-in tests/fakes/local_llama (the embedded server's options and protocol,
no model) that loads in --load seconds (default 7, the small model's load time measured on a busy
machine), so the figures hold the command's own start-up and nothing of the model's speed.
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
STAND_IN = os.path.join(HERE, "..", "tests", "fakes", "local_llama")
LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")
SERVICE_VARS = ("LLM_PROVIDER", "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL", "QM_CONFIG")


def environment(folder, model, load):
    env = {k: v for k, v in os.environ.items() if k not in SERVICE_VARS}
    env.update(DATA_DIR=os.path.join(folder, "data"), QM_LOCAL_MODEL=model, FAKE_LLAMA_DIR=folder,
               FAKE_LLAMA_START_DELAY=str(load), FAKE_LLAMA_REPLY="ok",
               PYTHONPATH=os.pathsep.join(p for p in [STAND_IN, os.environ.get("PYTHONPATH")] if p))
    return env


def first_answer(env, cwd):
    start = time.monotonic()
    proc = subprocess.Popen([LAUNCHER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, cwd=cwd, env=env)
    proc.stdin.write("Say ok.\n")
    proc.stdin.flush()
    line = proc.stdout.readline()
    elapsed = time.monotonic() - start
    proc.communicate(timeout=120)  # ends the input
    if not line.strip():
        raise SystemExit(f"no answer (status {proc.returncode})")
    return elapsed


def server_alone(env, model):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    start = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-m", "llama_cpp.server", "--model", model, "--model_alias", "local",
                             "--host", "127.0.0.1", "--port", str(port), "--n_ctx", "8192"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/v1/models", timeout=2):
                    return time.monotonic() - start
            except OSError:
                if proc.poll() is not None:
                    raise SystemExit("the server ended before it answered")
                time.sleep(0.05)
    finally:
        proc.terminate()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--load", type=float, default=7.0)
    args = parser.parse_args()
    load_s, build_s, first_s = [], [], []
    with tempfile.TemporaryDirectory() as folder:
        model = os.path.join(folder, "model.gguf")
        with open(model, "wb") as f:
            f.write(b"GGUF")
        slow, quick = environment(folder, model, args.load), environment(folder, model, 0)
        for _ in range(args.runs):
            load_s.append(server_alone(slow, model))
            build_s.append(first_answer(quick, folder))
            first_s.append(first_answer(slow, folder))
    load, build, first = (statistics.median(x) for x in (load_s, build_s, first_s))
    print(f"load   {load:6.2f} s   (model server alone)")
    print(f"build  {build:6.2f} s   (command, server up at once)")
    print(f"first  {first:6.2f} s   (command, server loading {args.load:g} s)")
    print(f"serial {load + build:6.2f} s   (load + build)")
    print(f"ratio  {first / (load + build):6.2f}    first / serial")


if __name__ == "__main__":
    main()
