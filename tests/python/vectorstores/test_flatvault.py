"""The FAISS provider: index folder rules, the one instance, the loaded safe store, and the
base's operations on it with embeddings from the loopback OpenAI fake."""
import logging
import os
import subprocess
import sys
import textwrap

import pytest
from langchain_core.documents import Document

from quillmere.utils import config as config_mod
from quillmere.vectorstores.base import VectorStore
from quillmere.vectorstores.factory import VectorStoreFactory
from quillmere.vectorstores.providers.flatvault import FAISSVectorStoreProvider

LOGGER = "quillmere.vectorstores.providers.flatvault"
LAUNCHER = os.path.join(os.path.dirname(sys.executable), "quillmere")
DIM = 1536  # OpenAIEmbeddings' default model, as the fake answers it


@pytest.fixture
def openai_env(openai_fake, monkeypatch, tiktoken_offline):
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.delenv("OPENAI_API_BASE", raising=False)
    return openai_fake


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """An empty configuration, run from tmp_path, and no provider instance yet."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("DATA_DIR", raising=False)
    monkeypatch.setenv("QM_CONFIG", str(tmp_path / "config.toml"))
    (tmp_path / "config.toml").write_text("")
    config_mod._reload()
    monkeypatch.setattr(FAISSVectorStoreProvider, "_instance", None)
    yield tmp_path
    config_mod._reload()


def configure(workdir, text):
    (workdir / "config.toml").write_text(textwrap.dedent(text))
    config_mod._reload()


def create_index(folder, command=False):
    """An empty safe store in folder; with command=True the documented way, the store's own command."""
    if command:
        out = subprocess.run([LAUNCHER, "run", "quillmere.vectorstores.safefaiss", "create", str(folder), "--dim",
                              str(DIM)], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        return
    import faiss
    from langchain_community.docstore.in_memory import InMemoryDocstore

    from quillmere.vectorstores.safefaiss import SafeFAISS

    SafeFAISS(embedding_function=lambda text: [0.0] * DIM, index=faiss.IndexFlatL2(DIM), docstore=InMemoryDocstore(),
              index_to_docstore_id={}).save_local(str(folder))


def missing_index_message(path):
    return f"FAISS index not found at '{path}'. Initialize the index with real data before use."


# --------------------------------------------------------------------------- index folder


@pytest.mark.parametrize(
    "toml, data_dir, expected",
    [
        ("", None, "./faiss_index"),
        ("", "{tmp}/data", "{tmp}/data/faiss_index"),
        ("", "", "faiss_index"),
        ('[FAISS]\nINDEX_PATH = "  {tmp}/idx  "\n', None, "{tmp}/idx"),
        ('[FAISS]\nINDEX_PATH = "rel/idx"\n', "{tmp}/data", "rel/idx"),
        ("[FAISS]\nINDEX_PATH = 42\n", None, "42"),
        ('[FAISS]\nINDEX_PATH = ""\n', "{tmp}/data", "{tmp}/data/faiss_index"),
        ('[FAISS]\nINDEX_PATH = "   "\n', "{tmp}/data", "{tmp}/data/faiss_index"),
        ("[FAISS]\nINDEX_PATH = false\n", "{tmp}/data", "{tmp}/data/faiss_index"),
        ("[FAISS]\nINDEX_PATH = 0\n", None, "./faiss_index"),
        ("DATA_DIR = 7\n", None, "./faiss_index"),  # a data directory that cannot be joined
    ],
)
def test_index_folder_rules(workdir, openai_env, monkeypatch, toml, data_dir, expected):
    configure(workdir, toml.replace("{tmp}", str(workdir)))
    if data_dir is not None:
        monkeypatch.setenv("DATA_DIR", data_dir.replace("{tmp}", str(workdir)))
    expected = expected.replace("{tmp}", str(workdir))
    with pytest.raises(RuntimeError) as err:
        FAISSVectorStoreProvider()
    assert str(err.value) == missing_index_message(expected)
    create_index(workdir / expected)
    provider = FAISSVectorStoreProvider()
    assert provider.get_store().index.d == DIM


def test_missing_index_leaves_the_instance_uninitialised_until_the_folder_exists(workdir, openai_env,
                                                                                  monkeypatch, caplog):
    monkeypatch.setenv("DATA_DIR", str(workdir))
    with pytest.raises(RuntimeError):
        FAISSVectorStoreProvider()
    instance = FAISSVectorStoreProvider._instance
    assert instance is not None and not hasattr(instance, "_initialized") and not hasattr(instance, "_store")
    assert not (workdir / "faiss_index").exists()  # the provider never creates it
    create_index(workdir / "faiss_index", command=True)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        provider = FAISSVectorStoreProvider()
    assert provider is instance and provider._initialized is True
    assert f"Loading FAISS index from {workdir}/faiss_index" in caplog.text


def test_embedding_client_is_built_before_the_folder_is_tested(workdir, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    monkeypatch.setenv("DATA_DIR", str(workdir))  # and no index there
    import openai

    with pytest.raises(openai.OpenAIError, match="OPENAI_API_KEY"):
        FAISSVectorStoreProvider()
    assert not getattr(FAISSVectorStoreProvider._instance, "_initialized", False)


def test_a_pickle_folder_is_refused_and_nothing_is_unpickled(workdir, openai_env, monkeypatch):
    import faiss
    from langchain_community.docstore.in_memory import InMemoryDocstore
    from langchain_community.vectorstores import FAISS

    folder = workdir / "faiss_index"
    FAISS(embedding_function=lambda t: [0.0] * 4, index=faiss.IndexFlatL2(4), docstore=InMemoryDocstore(),
          index_to_docstore_id={}).save_local(str(folder))
    (folder / "index.pkl").write_bytes(b"cos\nsystem\n(S'touch unpickled'\ntR.")
    monkeypatch.setenv("DATA_DIR", str(workdir))
    with pytest.raises(ValueError, match="pickle format"):
        FAISSVectorStoreProvider()
    assert not (workdir / "unpickled").exists()
    assert not getattr(FAISSVectorStoreProvider._instance, "_initialized", False)


# --------------------------------------------------------------------------- one instance, one store


@pytest.fixture
def provider(workdir, openai_env, monkeypatch):
    monkeypatch.setenv("DATA_DIR", str(workdir))
    create_index(workdir / "faiss_index")
    return FAISSVectorStoreProvider()


def test_one_instance_and_one_store_for_every_organisation(provider, monkeypatch):
    from quillmere.vectorstores.safefaiss import SafeFAISS

    store = provider.get_store()
    assert type(store) is SafeFAISS
    for call in [(), (None,), ("acme",), ("global",)]:
        assert provider.get_store(*call) is store
    assert provider.get_store(org_id="globex", extra=1) is store

    calls = []
    monkeypatch.setattr(VectorStore, "__init__", lambda self, **kw: calls.append(kw))
    assert FAISSVectorStoreProvider(anything=1) is provider
    assert FAISSVectorStoreProvider.__new__(FAISSVectorStoreProvider, 1, x=2) is provider
    assert VectorStoreFactory.get_provider("faiss") is provider
    assert calls == [] and provider.get_store() is store


def test_first_construction_hands_its_keywords_to_the_base(workdir, openai_env, monkeypatch):
    monkeypatch.setenv("DATA_DIR", str(workdir))
    create_index(workdir / "faiss_index")
    calls = []
    original = VectorStore.__init__

    def spy(self, **kw):
        calls.append(kw)
        original(self, **kw)

    monkeypatch.setattr(VectorStore, "__init__", spy)
    FAISSVectorStoreProvider(alpha=1, beta="b")
    assert calls == [{"alpha": 1, "beta": "b"}]
    with pytest.raises(TypeError):
        FAISSVectorStoreProvider("positional")


def test_provider_class_shape():
    assert FAISSVectorStoreProvider.__bases__ == (VectorStore,)
    assert FAISSVectorStoreProvider.__doc__ == "Local persistent FAISS index wrapped as a LangChain VectorStore."
    own = [n for n in vars(FAISSVectorStoreProvider) if n in ("__new__", "__init__", "get_store",
                                                              "similarity_search", "add_documents", "delete")]
    assert own == ["__new__", "__init__", "get_store"]


# --------------------------------------------------------------------------- base operations on the store


def note(text, ident, **metadata):
    return Document(page_content=text, metadata=metadata, id=ident)


def found_ids(docs):
    return sorted(d.id for d in docs)


def test_add_search_and_delete_through_the_provider(provider, openai_env):
    store = provider.get_store()
    ids = provider.add_documents([note("the cat sat on the mat", "c1", org_id="acme", user_id="u1"),
                                  note("dogs bark at night", "d1", org_id="acme", user_id="u1")],
                                 org_id="acme")
    assert ids == ["c1", "d1"] and store.index.ntotal == 2
    assert [d.id for d in provider.similarity_search("cat on a mat", k=1, org_id="acme")] == ["c1"]
    assert len(openai_env.requests_of("embeddings")) >= 2

    with pytest.raises(ValueError, match="already exist"):
        provider.add_documents([note("a cat again", "c1", org_id="acme", user_id="u1")], org_id="acme")
    assert store.index.ntotal == 2 and store.get_by_ids(["c1"])[0].page_content == "the cat sat on the mat"

    provider.add_documents([note("a cat again", "c1", org_id="acme", user_id="u1")], allow_update=True,
                           org_id="acme")
    assert store.index.ntotal == 2 and store.get_by_ids(["c1"])[0].page_content == "a cat again"

    assert provider.delete(ids=["d1", "never-added"], org_id="acme") is True
    assert store.index.ntotal == 1 and store.get_by_ids(["d1"]) == []
    assert found_ids(provider.similarity_search("dogs", k=4, org_id="acme")) == ["c1"]


def test_saved_store_reloads_in_the_safe_format(provider, workdir):
    from quillmere.vectorstores.safefaiss import SafeFAISS

    provider.add_documents([note("saved note", "s1", org_id="acme")], org_id="acme")
    folder = workdir / "faiss_index"
    provider.get_store().save_local(str(folder))
    assert not [n for n in os.listdir(folder) if n.endswith(".pkl")]
    again = SafeFAISS.load_local(str(folder), provider.get_store().embeddings)
    assert again.get_by_ids(["s1"])[0].metadata == {"org_id": "acme"}


# --------------------------------------------------------------------------- tenants


ORGS = {"acme": ["a1", "a2"], "globex": ["g1", "g2"]}
LEVELS = [None, 0, 1, 2, 3]


def corpus():
    """Items of two organisations (their users' and shared ones) and global items, at every
    role level, all with the same text so that ranking never decides what is seen."""
    items = []
    for level in LEVELS:
        suffix = "n" if level is None else str(level)
        extra = {} if level is None else {"role_level": level}
        items.append(note("project plan notes", f"global-{suffix}", scope="global", **extra))
        for org, users in ORGS.items():
            items.append(note("project plan notes", f"{org}-shared-{suffix}", org_id=org, user_id="0", **extra))
            items.append(note("project plan notes", f"{org}-nouser-{suffix}", org_id=org, **extra))
            for user in users:
                items.append(note("project plan notes", f"{org}-{user}-{suffix}", org_id=org, user_id=user,
                                  **extra))
    # a text role level, as some writers store it
    items.append(note("project plan notes", "acme-a1-text2", org_id="acme", user_id="a1", role_level="2"))
    return items


def visible(item, org, user, level):
    """The scope rule, written out independently."""
    md = item.metadata
    if org is None:
        if md.get("org_id") not in (None, "", "global"):
            return False
    elif md.get("org_id") != org:
        return False
    if user is not None and md.get("user_id") not in (None, "", "0", user):
        return False
    if level is not None and int(md.get("role_level") or 0) > level:
        return False
    return True


CALLERS = [(org, user, level) for org, users in [(None, [None]), *ORGS.items()]
           for user in [None, *users] for level in [None, 0, 2]] + [("acme", "g1", None)]


def test_no_caller_sees_another_tenants_items_and_each_finds_all_its_own(provider):
    items = corpus()
    for org in {i.metadata.get("org_id") for i in items}:
        provider.add_documents([i for i in items if i.metadata.get("org_id") == org], org_id=org)
    for org, user, level in CALLERS:
        expected = {i.id for i in items if visible(i, org, user, level)}
        kwargs = {"user_id": user, "caller_role_level": level}
        if org is not None:
            kwargs["org_id"] = org
        everything = provider.similarity_search("project plan notes", k=len(items), **kwargs)
        assert {d.id for d in everything} == expected, (org, user, level)
        assert len(everything) == len(expected)
        # a small k still returns only the caller's own, and as many as it asked for
        few = provider.similarity_search("project plan notes", k=3, **kwargs)
        assert {d.id for d in few} <= expected and len(few) == min(3, len(expected)), (org, user, level)
        # the caller's filter narrows further, never widens
        narrowed = provider.similarity_search("project plan notes", k=len(items),
                                              filter={"role_level": {"$gte": 1}}, **kwargs)
        assert {d.id for d in narrowed} == {i for i in expected
                                            if int(next(x for x in items if x.id == i).metadata.get("role_level")
                                                   or 0) >= 1}


# --------------------------------------------------------------------------- saving the store


RUN = textwrap.dedent("""
    import sys, warnings
    warnings.simplefilter("ignore")
    from langchain_core.documents import Document
    from quillmere.vectorstores.providers.flatvault import FAISSVectorStoreProvider
    provider = FAISSVectorStoreProvider()
    action, ident = sys.argv[1], sys.argv[2]
    if action == "add":
        print(provider.add_documents([Document("a saved note", metadata={"org_id": "acme"})], ids=[ident],
                                     org_id="acme"))
    elif action == "store-add":
        print(provider.get_store().add_texts(["written on the store"], ids=[ident]))
    elif action == "delete":
        print(provider.delete(ids=[ident], org_id="acme"))
    elif action == "cached-add":
        from quillmere.cache.stashtier import CachingVectorProvider
        cached = CachingVectorProvider(provider, cache_dir=sys.argv[3])
        print(cached.add_documents([Document("queued note", metadata={"org_id": "acme"}, id=ident)], org_id="acme"))
    print(sorted(provider.get_store().index_to_docstore_id.values()))
""")


def run_provider(workdir, *args):
    env = {**os.environ, "DATA_DIR": str(workdir), "QM_CONFIG": str(workdir / "config.toml"),
           "QM_CACHE_FLUSH_S": "30"}
    out = subprocess.run([sys.executable, "-c", RUN, *args], capture_output=True, text=True, timeout=120,
                         cwd=workdir, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_writes_through_the_provider_reach_its_folder_at_a_normal_exit(workdir, openai_env):
    create_index(workdir / "faiss_index")
    assert run_provider(workdir, "add", "x1") == ["['x1']", "['x1']"]
    assert run_provider(workdir, "store-add", "s1") == ["['s1']", "['s1', 'x1']"]
    assert run_provider(workdir, "delete", "x1") == ["True", "['s1']"]
    # a write the caching layer still holds at exit is flushed first, then saved
    assert run_provider(workdir, "cached-add", "c1", str(workdir / "cache"))[0] == "['c1']"
    # a process that changes nothing saves nothing
    manifest = workdir / "faiss_index" / "index.manifest.json"
    before = manifest.read_text()
    assert run_provider(workdir, "delete", "absent") == ["True", "['c1', 's1']"]
    assert manifest.read_text() == before


def test_persist_saves_the_store_into_its_folder_now(provider, workdir):
    from quillmere.vectorstores.safefaiss import SafeFAISS

    provider.add_documents([note("kept now", "k1", org_id="acme")], org_id="acme")
    provider.persist()
    again = SafeFAISS.load_local(str(workdir / "faiss_index"), provider.get_store().embeddings)
    assert again.get_by_ids(["k1"])[0].page_content == "kept now"
