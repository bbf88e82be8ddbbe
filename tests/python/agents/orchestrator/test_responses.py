"""The OpenAI side of the orchestrator: client, file readiness, assistant, and the Responses
path (input items, file ids, the request cascade, reply extraction), against the loopback
fake through the real OpenAI client."""
import types

import pytest


@pytest.fixture
def client(openai_fake):
    from openai import OpenAI

    return OpenAI(base_url=openai_fake.base_url, api_key="sk-test", max_retries=0)


@pytest.fixture
def shell(orch_mod, client, monkeypatch):
    """An orchestrator object with the attributes the OpenAI operations read, and the
    fake's client as its client."""
    for var in ("QM_RESPONSES_MODEL", "OPENAI_RESPONSES_MODEL", "QM_ASSISTANTS_MODEL", "OPENAI_ASSISTANTS_MODEL",
                "QM_ASSISTANT_NAME", "OPENAI_VECTOR_STORE_ID", "QM_FORCE_ASSISTANTS_FOR_FILES"):
        monkeypatch.delenv(var, raising=False)
    obj = object.__new__(orch_mod.Orchestrator)
    obj.base_prompt, obj._oa_client, obj._assistant_id = "BASE", client, None
    return obj


def make_pdf(path, pages):
    import pymupdf

    doc = pymupdf.open()
    for text in pages:
        page = doc.new_page()
        if text:
            page.insert_text((72, 72), text)
    doc.save(str(path))
    doc.close()
    return path


@pytest.fixture
def uploaded(client, tmp_path):
    """(file, vector store) of a test-made PDF uploaded to the fake and put in a store."""
    pdf = make_pdf(tmp_path / "rfq.pdf", ["Request for quotation: 40 oak desks", ""])
    with open(pdf, "rb") as fh:
        f = client.files.create(file=fh, purpose="assistants")
    vs = client.vector_stores.create(name="RFQ Vector Store", file_ids=[f.id])
    return f, vs


def responses_bodies(fake):
    return [r.json for r in fake.requests_of("responses")]


# ---------------------------------------------------------------------------
# client, readiness, assistant

def test_client_created_once(orch_mod, monkeypatch, openai_fake):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    obj = object.__new__(orch_mod.Orchestrator)
    obj._oa_client = None
    first = obj._ensure_oa_client()
    assert first is obj._ensure_oa_client() and type(first).__name__ == "OpenAI"


def test_wait_until_indexed(orch_mod, client, uploaded, openai_fake):
    f, vs = uploaded
    assert orch_mod.wait_for_vector_store_file_ready(client, vs.id, f.id, poll_s=0.01) is None
    listings = [r for r in openai_fake.requests_of("vector_stores") if r.path.endswith(f"{vs.id}/files")]
    assert len(listings) == 2  # in progress once, then completed
    assert {(r.method, r.query.get("limit")) for r in listings} == {("GET", "100")}


def test_wait_for_a_file_not_in_the_store_until_the_limit(orch_mod, client, uploaded):
    _, vs = uploaded
    with pytest.raises(TimeoutError, match="^Timed out waiting for vector store to index file file-missing$"):
        orch_mod.wait_for_vector_store_file_ready(client, vs.id, "file-missing", timeout_s=0, poll_s=0.01)


class Pages:
    """A client whose store-file listings give the scripted pages in turn (the last one
    repeats), cut to the listing's limit; a page is a list of entries or an object."""

    def __init__(self, *pages):
        self.pages, self.calls = list(pages), []
        self.vector_stores = types.SimpleNamespace(files=types.SimpleNamespace(list=self.list))

    def list(self, vector_store_id, limit=20):
        self.calls.append((vector_store_id, limit))
        page = self.pages.pop(0) if len(self.pages) > 1 else self.pages[0]
        if isinstance(page, list):
            page = types.SimpleNamespace(data=[types.SimpleNamespace(**{"status": None, "state": None, **e})
                                               for e in page][:limit])
        return page


DONE = {"id": "f1", "status": "completed"}
ALL_BUT = [{"id": f"other{i}", "status": "completed"} for i in range(100)]


@pytest.mark.parametrize("pages, timeout, outcome, listings", [
    ([[DONE]], 5, None, 1),
    ([[{"id": "f1", "status": "", "state": "completed"}]], 5, None, 1),
    ([[], [{"id": "f0", "status": "completed"}], [{"id": "f1", "status": "in_progress"}], [DONE]], 5, None, 4),
    ([types.SimpleNamespace(), types.SimpleNamespace(data=None), [DONE]], 5, None, 3),
    ([[{"id": "f1", "status": "in_progress"}, DONE]], 0, "timeout", 1),  # the first entry of the id decides
    ([[{"id": "f1", "status": "in_progress"}], [{"id": "f1", "status": "failed"}]], 5, "failed", 2),
    ([[{"id": "f1", "status": "failed"}]], 0, "failed", 1),
    ([ALL_BUT + [DONE]], 0, "timeout", 1),  # past the first 100 entries: never found
    ([[{"id": "f1", "status": "cancelled"}]], 0.9, "timeout", 1),  # 0.9 s is cut to 0
], ids=["completed", "state", "appears later", "no data", "first entry", "failed later", "failed", "101st",
        "fraction"])
def test_wait_statuses(orch_mod, pages, timeout, outcome, listings):
    fake = Pages(*pages)
    call = lambda: orch_mod.wait_for_vector_store_file_ready(fake, "vs", "f1", timeout_s=timeout, poll_s=0.001)
    if outcome is None:
        assert call() is None
    else:
        error = (RuntimeError("Vector store indexing failed for file f1") if outcome == "failed"
                 else TimeoutError("Timed out waiting for vector store to index file f1"))
        with pytest.raises(type(error), match=f"^{error}$"):
            call()
    assert fake.calls == [("vs", 100)] * listings


@pytest.mark.parametrize("kw", [{"vector_store_id": None}, {"file_id": 5}, {"timeout_s": "10"}, {"poll_s": "1"}])
def test_wait_argument_checks(orch_mod, kw):
    args = {"client": None, "vector_store_id": "vs", "file_id": "f", **kw}
    with pytest.raises(TypeError, match=next(iter(kw))):
        orch_mod.wait_for_vector_store_file_ready(**args)


@pytest.mark.parametrize("env, base_prompt, model, name, instructions", [
    ({}, "BASE", "gpt-4o", "Supervisor", "BASE"),
    ({"QM_ASSISTANTS_MODEL": "", "OPENAI_ASSISTANTS_MODEL": "m2"}, "", "m2", "Supervisor", "You are an AI assistant."),
    ({"QM_ASSISTANTS_MODEL": "m1", "QM_ASSISTANT_NAME": ""}, "BASE", "m1", "", "BASE"),
])
def test_assistant(shell, openai_fake, monkeypatch, log, env, base_prompt, model, name, instructions):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    shell.base_prompt = base_prompt
    aid = shell._ensure_assistant()
    assert shell._ensure_assistant() == aid == shell._assistant_id
    (req,) = openai_fake.requests_of("assistants")
    assert req.json == {"name": name, "instructions": instructions, "model": model, "tools": [{"type": "file_search"}]}
    assert log() == [("INFO", f"Assistants API: created assistant id={aid} model={model}")]


def test_upload_file_placeholder(shell):
    assert shell.upload_file("/nonexistent") is None
    with pytest.raises(TypeError, match="file_path"):
        shell.upload_file(None)


# ---------------------------------------------------------------------------
# Responses path

def test_file_search_with_a_store(shell, uploaded, openai_fake, log):
    f, vs = uploaded
    openai_fake.queue_text("The RFQ asks for 40 oak desks.")
    reply, meta = shell._chat_via_openai_responses(
        messages=[{"role": "system", "content": "Be brief."}, {"role": "User", "content": "Summarise the RFQ"}],
        mem_summary="likes oak", file_ids=[f.id], vector_store_id=vs.id)
    assert reply == "The RFQ asks for 40 oak desks."
    assert list(meta) == ["api", "model", "time_ms"] and meta["api"] == "responses" and meta["model"] == "gpt-5-mini"
    (body,) = responses_bodies(openai_fake)
    assert body["instructions"] == "BASE\n\nBe brief."
    assert body["tools"] == [{"type": "file_search", "vector_store_ids": [vs.id]}]
    assert "tool_resources" not in body
    assert body["input"] == [
        {"role": "system", "content": [{"type": "input_text", "text": "MEMORY_CONTEXT:\nlikes oak"}]},
        {"role": "user", "content": [{"type": "input_text", "text": "Summarise the RFQ"}]}]
    assert ("INFO", f"Responses chat completed: time_ms={meta['time_ms']} chars=30 files=1 model=gpt-5-mini") in log()


def test_without_a_store_the_files_go_inline(shell, uploaded, openai_fake):
    f, _ = uploaded
    openai_fake.queue_text("inline answer")
    reply, _ = shell._chat_via_openai_responses(messages=[{"role": "user", "content": "What is asked?"}],
                                                mem_summary=None, file_ids=[f.id])
    assert reply == "inline answer"
    (body,) = responses_bodies(openai_fake)  # the file-resource request never left the client
    assert "tools" not in body
    attachment = body["input"][-1]
    assert attachment["role"] == "user"
    assert attachment["content"][0]["text"] == "ATTACHED FILE: rfq.pdf\n\nRequest for quotation: 40 oak desks"


def test_refused_store_ids_fall_back_to_inline(shell, uploaded, openai_fake):
    f, vs = uploaded
    openai_fake.queue_error(400, "Invalid 'tools[0].vector_store_ids': vector store not found", on="responses")
    openai_fake.queue_text("from the text")
    reply, _ = shell._chat_via_openai_responses(messages=[{"role": "user", "content": "q"}], mem_summary="",
                                                file_ids=[f.id], vector_store_id=vs.id)
    assert reply == "from the text"
    first, second = responses_bodies(openai_fake)
    assert first["tools"][0]["vector_store_ids"] == [vs.id]
    assert "tools" not in second and "tool_resources" not in second
    assert second["input"][-1]["content"][0]["text"].startswith("ATTACHED FILE: rfq.pdf\n\n")


def test_other_service_errors_propagate(shell, uploaded, openai_fake):
    import openai

    f, vs = uploaded
    openai_fake.queue_error(500, "boom", on="responses")
    with pytest.raises(openai.InternalServerError):
        shell._chat_via_openai_responses(messages=[{"role": "user", "content": "q"}], mem_summary=None,
                                         file_ids=[f.id], vector_store_id=vs.id)
    assert len(responses_bodies(openai_fake)) == 1


def test_assistant_turns_are_output_text(shell, openai_fake):
    openai_fake.queue_text("third")
    reply, _ = shell._chat_via_openai_responses(
        messages=[{"role": "user", "content": "one"}, {"role": "Assistant", "content": "two"},
                  {"role": "user", "content": "three"}],
        mem_summary=None, file_ids=[])
    assert reply == "third"
    items = responses_bodies(openai_fake)[0]["input"]
    assert [(i["role"], i["content"][0]["type"]) for i in items] == [
        ("user", "input_text"), ("assistant", "output_text"), ("user", "input_text")]


def test_fake_refuses_input_text_for_an_assistant(client, openai_fake):
    import openai

    with pytest.raises(openai.BadRequestError, match="output_text"):
        client.responses.create(model="m", input=[{"role": "assistant", "content": [{"type": "input_text", "text": "x"}]}])
    with pytest.raises(openai.BadRequestError, match="tool"):
        client.responses.create(model="m", input=[{"role": "tool", "content": [{"type": "input_text", "text": "x"}]}])


@pytest.mark.parametrize("message, role", [
    ({"role": "tool", "content": "x"}, "tool"), ({"content": "x"}, ""), ({"role": "AI", "content": "x"}, "ai")])
def test_unknown_roles_refused_before_sending(shell, openai_fake, message, role):
    with pytest.raises(ValueError, match=f"^Unknown message role for Responses API: {role}$"):
        shell._chat_via_openai_responses(messages=[message], mem_summary=None, file_ids=[])
    assert responses_bodies(openai_fake) == []


def test_model_memory_cut_and_system_only(shell, openai_fake, monkeypatch):
    monkeypatch.setenv("QM_RESPONSES_MODEL", "")
    monkeypatch.setenv("OPENAI_RESPONSES_MODEL", "m-env")
    shell._chat_via_openai_responses(messages=[{"role": "user", "content": "u"}], mem_summary="x" * 200_001, file_ids=[])
    shell._chat_via_openai_responses(messages=[{"role": "system", "content": ["raw"]}], mem_summary=None, file_ids=[])
    first, second = responses_bodies(openai_fake)
    assert first["model"] == "m-env"
    assert first["input"][0]["content"][0]["text"] == "MEMORY_CONTEXT:\n" + "x" * 200_000
    assert second["input"] == ["raw"] and second["instructions"] == "BASE\n\n['raw']"


class StubClient:
    """A client whose responses.create answers or raises as scripted and records requests."""

    def __init__(self, *outcomes, files=None):
        self.outcomes, self.requests = list(outcomes), []
        self.responses = types.SimpleNamespace(create=self.create)
        files = files or {}

        def content(fid):
            if isinstance(files[fid][1], Exception):
                raise files[fid][1]
            return types.SimpleNamespace(content=files[fid][1])

        self.files = types.SimpleNamespace(
            retrieve=lambda fid: types.SimpleNamespace(filename=files[fid][0], name=None), content=content)

    def create(self, **kw):
        self.requests.append(kw)
        out = self.outcomes.pop(0)
        if isinstance(out, BaseException):
            raise out
        return out


def resp(**kw):
    return types.SimpleNamespace(**kw)


def part(type_, text):
    return types.SimpleNamespace(type=type_, text=text)


@pytest.mark.parametrize("response, reply", [
    (resp(output_text="direct"), "direct"),
    (resp(output_text="", output=[resp(content=[part("output_text", types.SimpleNamespace(value="v1")),
                                                 part("text", "plain"), part("other", "no")])]), "v1\nplain"),
    (resp(output_text=None, output=[]), "[]"),
    (resp(), ""),
])
def test_reply_extraction(shell, response, reply):
    shell._oa_client = StubClient(response)
    assert shell._chat_via_openai_responses(messages=[{"role": "user", "content": "q"}], mem_summary=None,
                                            file_ids=[])[0] == reply


def test_file_ids_normalised_and_placeholders(shell, log):
    files = {"file-AbC_9x": ("a.bin", bytearray(b"xyz")), "file-ok": ("", OSError("gone"))}
    stub = StubClient(TypeError("unexpected keyword argument 'tool_resources'"), resp(output_text="r"), files=files)
    shell._oa_client = stub
    shell._chat_via_openai_responses(
        messages=[{"role": "user", "content": "q"}], mem_summary=None,
        file_ids=["store/path/file-AbC_9x", "FILE-abc", "file-_x", "file-AbC_9x", "file-ok"])
    first, second = stub.requests
    assert first["tool_resources"] == {"file_search": {"file_ids": ["file-AbC_9x", "file-ok"]}}
    texts = [i["content"][0]["text"] for i in second["input"][1:]]
    assert texts == ["ATTACHED FILE: a.bin\n\n[attachment unavailable or binary-only: a.bin size=3 bytes]",
                     "ATTACHED FILE: file-ok\n\n[attachment unavailable or binary-only: file-ok size=0 bytes]"]
    warnings = [m for lvl, m in log() if lvl == "WARNING"]
    assert warnings == ["Responses: skipping unrecognised file id format: 'FILE-abc'",
                        "Responses: skipping unrecognised file id format: 'file-_x'"]
    assert any(m.endswith("files=5 model=gpt-5-mini") for _, m in log())


def test_filelike_record(orch_mod):
    rec = orch_mod._FileLike(b"abc", "n.txt")
    assert rec.read() == rec.read() == b"abc" and rec.filename == "n.txt"
    for data, name in ((bytearray(b"x"), "n"), (b"x", None)):
        with pytest.raises(TypeError):
            orch_mod._FileLike(data, name)


def test_entry_checks(shell):
    for kw in ({"messages": (), "mem_summary": None, "file_ids": []},
               {"messages": [], "mem_summary": 1, "file_ids": []},
               {"messages": [], "mem_summary": None, "file_ids": None},
               {"messages": [], "mem_summary": None}):
        with pytest.raises(TypeError):
            shell._chat_via_openai_responses(**kw)


def test_run_task_waits_for_the_upload_then_asks_with_file_search(shell, uploaded, openai_fake, log):
    f, vs = uploaded
    openai_fake.queue_text("40 oak desks are requested.")
    reply = shell.run_task("What does the RFQ ask for?", f.id, vs.id)
    assert reply == "40 oak desks are requested."
    listings = [r for r in openai_fake.requests_of("vector_stores") if r.path.endswith(f"{vs.id}/files")]
    assert len(listings) == 2  # waited until the file was indexed
    (body,) = responses_bodies(openai_fake)
    assert body["tools"] == [{"type": "file_search", "vector_store_ids": [vs.id]}]
    assert body["input"] == [{"role": "user", "content": [{"type": "input_text", "text": "What does the RFQ ask for?"}]}]
    assert "run_task: Responses API path succeeded (attachments=1, reply_chars=27)" in [m for _, m in log()]
