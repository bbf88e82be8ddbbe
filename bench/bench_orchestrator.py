"""The orchestrator's own cost per agent step, against bare LangChain agents, in one run.

Both sides talk to the same loopback OpenAI fake, scripted for three steps per run (two tool
calls, then the answer), with one cheap tool. Runs alternate between the two sides; the script
prints, for each pair, the median over the runs of (orchestrator - bare) per model request in
milliseconds (target <= 1 ms per step):

  run_task, memory off        vs  create_agent(...) compiled and invoked per call
  run_task, memory on (cached summary)  vs  the same
  chat (shared supervisor)    vs  a checkpointed create_agent compiled once, invoked per call

    PYTHONPATH=build/dev/stage:tests .venv/bin/python bench/bench_orchestrator.py [--runs N]
"""
import argparse
import os
import statistics
import sys
import time
import types
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from fakes.openai_fake import OpenAIFake  # noqa: E402

STEPS = 3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=60)
    args = parser.parse_args()

    os.environ.setdefault("OPENAI_API_KEY", "sk-bench")
    from langchain.agents import create_agent
    from langchain_core.tools import tool
    from langchain_openai import ChatOpenAI
    from langgraph.checkpoint.memory import MemorySaver

    from quillmere.agents import orchestrator as orch_mod

    @tool
    def lookup(key: str) -> str:
        """Look a key up."""
        return "value of " + key

    class Registry:
        agent_tools = {}

        def as_langchain_tools(self):
            return [lookup]

    # A cached summary: the memory-on runs pay the lookup, not a summarizer.
    orch_mod.mem_tools = types.SimpleNamespace(summarize_any_memory=types.SimpleNamespace(
        invoke=lambda payload, config=None: "thread summary"))
    orch_mod.summarize_memory = lambda *a, **k: "user summary"

    with OpenAIFake() as fake:
        llm = ChatOpenAI(model="gpt-4o-mini", base_url=fake.base_url, api_key="sk-bench", max_retries=0)
        orch = orch_mod.Orchestrator(Registry(), llm=llm)
        orch._mem_ttl = 10 ** 9
        cfg = {"configurable": {"user_id": "u", "thread_id": "t", "org_id": "o"}}
        # The bare agents get the same prompts and names, so the requests are alike.
        shared = create_agent(model=llm, tools=[lookup], system_prompt=orch.base_prompt, checkpointer=MemorySaver(),
                              name="supervisor")

        def script():
            fake.queue_tool_call("lookup", {"key": "a"})
            fake.queue_tool_call("lookup", {"key": "b"})
            fake.queue_text("done")

        def new_cfg():
            return {"configurable": {"user_id": "u", "thread_id": uuid.uuid4().hex, "org_id": "o"}}

        msgs = [{"role": "user", "content": "look a and b up"}]
        cases = {
            "run_task, memory off": (
                lambda: orch.run_task("look a and b up", allow_tools=True, config=cfg),
                lambda: create_agent(model=llm, tools=[lookup], system_prompt=orch._no_memory_prompt,
                                     name="NoMemorySupervisor").invoke(
                    {"messages": [("user", "look a and b up")]}, config=cfg)),
            "run_task, memory on (summary cached)": (
                lambda: orch.run_task("look a and b up", use_memory=True, config=cfg),
                lambda: create_agent(model=llm, tools=[lookup], system_prompt=orch.base_prompt, name="supervisor_x",
                                     checkpointer=MemorySaver()).invoke(
                    {"messages": [("system", "MEMORY_CONTEXT:\nthread summary\nuser summary"),
                                  ("user", "look a and b up")]}, config=cfg)),
            "chat": (
                lambda: orch.chat(msgs, config=new_cfg()),
                lambda: shared.invoke({"messages": [("user", "look a and b up")]}, config=new_cfg())),
        }
        for name, (ours, bare) in cases.items():
            for _ in range(3):  # warm both
                script(); ours()
                script(); bare()
            diffs = []
            for i in range(args.runs):
                pair = [ours, bare] if i % 2 == 0 else [bare, ours]
                times = {}
                for fn in pair:
                    script()
                    t0 = time.perf_counter()
                    fn()
                    times[fn] = time.perf_counter() - t0
                diffs.append((times[ours] - times[bare]) / STEPS * 1000.0)
            med = statistics.median(diffs)
            verdict = "ok" if med <= 1.0 else "OVER TARGET"
            print(f"{name:40s} median extra per model request: {med:+.3f} ms  (target <= 1 ms)  {verdict}")


if __name__ == "__main__":
    main()
