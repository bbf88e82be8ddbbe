"""Milvus provider without a server: setting coercions, the connection, prefix and model tag,
secrets in the log, the embedding choice, hash embeddings, collection names, filter merging,
deterministic ids and the module's registration."""
import hashlib
import json
import re
import subprocess
import sys
import textwrap
import warnings
from collections import OrderedDict
from datetime import date

import pytest

P_NAME = "quillmere.vectorstores.providers.vaultmill"


@pytest.fixture
def P(vaultmill):
    return vaultmill.MilvusVectorStoreProvider


# --------------------------------------------------------------------------- coercions


@pytest.mark.parametrize(
    "value, expected",
    [(" Yes", True), ("ON", True), ("1", True), (1, True), ("true", True), (True, True),
     ("no", False), ("0", False), (2, False), ("", False), (None, False), (False, False), ("yes please", False)],
)
def test_truthy(P, value, expected):
    assert P._truthy(value) is expected


@pytest.mark.parametrize(
    "value, expected",
    [("443 ", 443), (" -7", -7), ("1_000", 1000), (12, 12), (None, 19530),
     ("abc", 19530), ("443.0", 19530), (443.0, 19530), (True, 19530), ([], 19530), ("", 19530)],
)
def test_safe_int(P, value, expected):
    assert P._safe_int(value, default=19530) == expected


def test_safe_int_default_is_keyword_only_and_required(P):
    with pytest.raises(TypeError):
        P._safe_int("1", 5)
    with pytest.raises(TypeError):
        P._safe_int("1")


@pytest.mark.parametrize(
    "value, expected",
    [("None", None), ("", None), (None, None), (" 2.5 ", 2.5), (0, 0.0), (True, 1.0), ("abc", None),
     ({"a": 1}, None), ("inf", float("inf"))],
)
def test_safe_float(P, value, expected):
    assert P._safe_float(value) == expected


def test_safe_float_reads_not_a_number(P):
    got = P._safe_float(" nan ")
    assert got != got


@pytest.mark.parametrize(
    "value, expected",
    [("a, b,,c ", ["a", "b", "c"]), (" ", []), (",", []), ("", None), (None, None),
     (("x", 1), ["x", "1"]), ([], []), ([" a ", ""], [" a ", ""]), (42, ["42"])],
)
def test_coerce_list(P, value, expected):
    assert P._coerce_list(value) == expected


@pytest.mark.parametrize(
    "value, expected, warns",
    [('{"metric_type": "L2", "params": {"nprobe": 8}}', {"metric_type": "L2", "params": {"nprobe": 8}}, False),
     ("null", None, False), ("[1, 2]", None, True), ("5", None, True), ("not json", None, True),
     ({}, None, False), ("", None, False), (None, None, False), (0, None, False)],
)
def test_coerce_json(P, milvus_log, value, expected, warns):
    assert P._coerce_json(value) == expected
    warned = [r.getMessage() for r in milvus_log("WARNING")]
    assert warned == ([f"Milvus provider: failed to parse JSON config value: {value!r}"] if warns else [])


def test_coerce_json_returns_a_dict_itself_and_refuses_a_dict_subclass(P):
    mapping = {"a": 1}
    assert P._coerce_json(mapping) is mapping
    with pytest.raises(TypeError, match=r"^Expected dict, got collections\.OrderedDict$"):
        P._coerce_json(OrderedDict(a=1))


# --------------------------------------------------------------------------- construction


def test_defaults_without_any_setting(make_provider):
    p = make_provider()
    assert p._connection_args == {"host": "127.0.0.1", "port": 19530}
    assert p._collection_prefix == "quillmere"
    assert (p._search_params, p._index_params, p._partition_names) == (None, None, [])
    assert (p._replica_number, p._timeout, p._auto_id) == (1, None, False)
    assert p._milvus_stores == {} and p._collection_names == {}
    assert p._initialized is True
    assert p._model_tag == "hash" and p._embedding.dim == 1536


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({"MILVUS.URI": "  http://db:19530  ", "MILVUS.HOST": "x", "MILVUS.USER": "u", "MILVUS.TOKEN": "t"},
         {"uri": "http://db:19530"}),
        ({"MILVUS.URI": "   ", "MILVUS.HOST": "db"}, {"host": "db", "port": 19530}),
        ({"MILVUS.HOST": "   "}, {"host": "", "port": 19530}),
        ({"MILVUS.PORT": "443 "}, {"host": "127.0.0.1", "port": 443}),
        ({"MILVUS.PORT": 443.0}, {"host": "127.0.0.1", "port": 19530}),
        ({"MILVUS.SECURE": " Yes"}, {"host": "127.0.0.1", "port": 19530, "secure": True}),
        ({"MILVUS.SECURE": 2}, {"host": "127.0.0.1", "port": 19530}),
        ({"MILVUS.USER": "svc"}, {"host": "127.0.0.1", "port": 19530, "user": "svc", "password": ""}),
        ({"MILVUS.PASSWORD": "pw"}, {"host": "127.0.0.1", "port": 19530}),
        ({"MILVUS.TOKEN": " tok "}, {"host": "127.0.0.1", "port": 19530, "token": "tok"}),
        ({"MILVUS.HOST": 10, "MILVUS.USER": "a", "MILVUS.PASSWORD": "b", "MILVUS.TOKEN": "c"},
         {"host": "10", "port": 19530, "user": "a", "password": "b", "token": "c"}),
    ],
)
def test_connection_dictionary(make_provider, settings, expected):
    conn = make_provider(settings)._connection_args
    assert conn == expected and list(conn) == list(expected)


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({"MILVUS.COLLECTION_PREFIX": "team a/b"}, "team_a_b"),
        ({"MILVUS.COLLECTION_PREFIX": "my-app", "ORG_ID": "x"}, "my-app"),
        ({"MILVUS.COLLECTION_PREFIX": "   ", "ORG_ID": "org#7"}, "org_7"),
        ({"ORG_ID": 42}, "42"),
        ({"ORG_ID": "   "}, "quillmere"),
        ({"ORG_ID": "été"}, "_t_"),
    ],
)
def test_collection_prefix(make_provider, settings, expected):
    assert make_provider(settings)._collection_prefix == expected


def test_prefix_falls_back_when_the_organisation_cannot_be_read(make_provider):
    assert make_provider({"ORG_ID": "acme"}, failing={"ORG_ID"})._collection_prefix == "quillmere"


@pytest.mark.parametrize(
    "tag, expected",
    [(None, "hash"), ("", "hash"), ("text-embedding-3-small", "text_embedding_3_small"),
     ("hf-org/Model.Name", "hf_org_Model_Name"), ("a--b", "a_b"), ("-x-", "_x_"), ("modèle", "mod_le")],
)
def test_normalise_tag(P, tag, expected):
    assert P._normalise_tag(tag) == expected


def test_normalise_tag_refuses_other_types(P):
    with pytest.raises(TypeError, match="Argument 'tag' has incorrect type"):
        P._normalise_tag(3)


def test_other_settings_are_coerced(make_provider, milvus_log):
    p = make_provider({
        "MILVUS.SEARCH_PARAMS": '{"metric_type": "IP"}', "MILVUS.INDEX_PARAMS": "[1]",
        "MILVUS.PARTITIONS": "p1, p2", "MILVUS.REPLICAS": "x", "MILVUS.TIMEOUT": " 2.5", "MILVUS.AUTO_ID": "on",
    })
    assert (p._search_params, p._index_params, p._partition_names) == ({"metric_type": "IP"}, None, ["p1", "p2"])
    assert (p._replica_number, p._timeout, p._auto_id) == (1, 2.5, True)
    assert [r.getMessage() for r in milvus_log("WARNING") if "JSON" in r.getMessage()] == [
        "Milvus provider: failed to parse JSON config value: '[1]'"]


def test_a_dict_subclass_setting_fails_the_construction_which_is_retried(make_provider, vaultmill):
    with pytest.raises(TypeError, match="Expected dict, got collections.OrderedDict"):
        make_provider({"MILVUS.INDEX_PARAMS": OrderedDict(a=1)})
    P = vaultmill.MilvusVectorStoreProvider
    failed = P._instance
    assert failed is not None and not getattr(failed, "_initialized", False)
    vaultmill.Config.values = {}
    assert P() is failed and failed._initialized is True


def test_one_instance_whatever_the_arguments(make_provider, vaultmill, milvus_log):
    first = make_provider({"MILVUS.HOST": "db"})
    n = len(milvus_log())
    P = vaultmill.MilvusVectorStoreProvider
    assert P(anything=1) is first and P() is first
    assert len(milvus_log()) == n  # a later construction logs nothing
    with pytest.raises(TypeError, match="positional argument"):
        P("extra")


def test_construction_log_lines(make_provider, milvus_log):
    make_provider({"MILVUS.URI": "http://db:1", "MILVUS.PARTITIONS": "a"})
    lines = [(r.levelname, r.getMessage()) for r in milvus_log() if "hash embeddings" not in r.getMessage()]
    assert lines == [
        ("INFO", "connection info: http://db:1"),
        ("INFO", "MilvusVectorStoreProvider initialized host=None port=None uri=http://db:1 prefix=quillmere "
                 "model_tag=hash partitions=['a'] replicas=1 timeout=None auto_id=False"),
        ("DEBUG", "MilvusVectorStoreProvider connection args={'uri': 'http://db:1'}"),
    ]


# --------------------------------------------------------------------------- secrets


@pytest.mark.parametrize(
    "settings, secrets",
    [
        ({"MILVUS.HOST": "db", "MILVUS.USER": "svc", "MILVUS.PASSWORD": "pa55word", "MILVUS.TOKEN": "tok3n"},
         ["pa55word", "tok3n"]),
        ({"MILVUS.URI": "https://svc:pa55word@db.example:19530/main?api_key=k3y"}, ["pa55word", "k3y", "svc:"]),
    ],
)
def test_secrets_never_reach_the_log(make_provider, milvus_log, settings, secrets):
    p = make_provider(settings)
    p._create_store = lambda name: object()  # no server: only the connecting line matters here
    p.get_store("acme")
    text = "\n".join(r.getMessage() for r in milvus_log())
    assert "***" in text
    for secret in secrets:
        assert secret not in text, text
    # the client still gets the real values
    assert any(s in json.dumps(p._connection_args) for s in secrets)


def test_client_errors_quoting_the_uri_are_masked_in_the_log(make_provider, milvus_log):
    """The client refuses this URI and quotes it whole; the debug line and its traceback must not."""
    import logging

    p = make_provider({"MILVUS.URI": "ftp://svc:hunter2@db.example:1/main?token=t0k"})
    with pytest.raises(Exception):
        p.get_store("acme")
    lines = [logging.Formatter().format(r) for r in milvus_log()]
    unavailable = [l for l in lines if l.startswith("langchain-milvus backend unavailable: ")]
    assert unavailable and "ftp://***@db.example:1/main?token=***" in unavailable[0] and "Traceback" in unavailable[0]
    for secret in ("hunter2", "t0k", "svc:"):
        assert not [l for l in lines if secret in l], secret


def test_sanitise_connection_args_masks_a_copy(P):
    conn = {"uri": "https://u:pw@h:1/db?token=zz&x=1", "user": "svc", "password": "", "token": "t", "API_KEY": "k"}
    before = dict(conn)
    assert P._sanitise_connection_args(conn) == {
        "uri": "https://***@h:1/db?token=***&x=1", "user": "svc", "password": "", "token": "***", "API_KEY": "***"}
    assert conn == before
    with pytest.raises(TypeError):
        P._sanitise_connection_args([("password", "x")])


# --------------------------------------------------------------------------- embeddings


@pytest.mark.parametrize(
    "settings, route, reason",
    [
        ({"MILVUS.EMBEDDING_MODEL": "org/model"}, "hash", "HuggingFace embeddings failed: "),
        ({"MILVUS.EMBEDDING_MODEL": "sentence-transformers-mini"}, "hash", "HuggingFace embeddings failed: "),
        ({"MILVUS.EMBEDDING_MODEL": "Sentence-Transformers-mini"}, "hash", "OpenAI embeddings failed: "),
        ({"EMBEDDING.MODEL_NAME": "text-embedding-3-small"}, "hash", "OpenAI embeddings failed: "),
        ({"MILVUS.EMBEDDING_MODEL": "  ", "EMBEDDING.MODEL_NAME": "org/model"}, "hash",
         "OpenAI embeddings unavailable: "),
        ({}, "hash", "OpenAI embeddings unavailable: "),
    ],
)
def test_embedding_choice_without_credentials(make_provider, milvus_log, settings, route, reason):
    p = make_provider(settings)
    assert type(p._embedding).__name__ == "_HashEmbeddings"
    warned = [r.getMessage() for r in milvus_log("WARNING")]
    assert len(warned) == 1
    assert warned[0].startswith(f"MilvusVectorStoreProvider: using deterministic hash embeddings (dim=1536). "
                                f"Reason: {reason}")


def test_huggingface_route_installs_the_deprecation_filter(make_provider):
    make_provider({"MILVUS.EMBEDDING_MODEL": "sentence-transformers/all-MiniLM-L6-v2"})
    assert any(f[0] == "ignore" and f[1] is not None and f[1].pattern.startswith("The class `HuggingFaceEmbeddings`")
               for f in warnings.filters)


@pytest.mark.parametrize(
    "settings, model, tag",
    [({"MILVUS.EMBEDDING_MODEL": "text-embedding-3-small"}, "text-embedding-3-small", "text_embedding_3_small"),
     ({"EMBEDDING.MODEL_NAME": 5}, "5", "5"),
     ({"MILVUS.EMBEDDING_MODEL": "Sentence-Transformers-mini"}, "Sentence-Transformers-mini",
      "Sentence_Transformers_mini")],
)
def test_openai_route_with_a_key(make_provider, openai_fake, monkeypatch, settings, model, tag):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_fake.base_url)
    p = make_provider(settings)
    assert type(p._embedding).__name__ == "OpenAIEmbeddings"
    assert (p._embedding.model, p._model_tag) == (model, tag)


def test_openai_without_a_model_uses_the_clients_default(make_provider, monkeypatch):
    from langchain_openai.embeddings import OpenAIEmbeddings

    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    p = make_provider({"MILVUS.EMBEDDING_MODEL": "   "})
    default = OpenAIEmbeddings.model_fields["model"].default
    assert p._embedding.model == default and p._model_tag == re.sub(r"[^A-Za-z0-9_]+", "_", default)


@pytest.mark.parametrize("dim, expected", [("64", 64), ("abc", 1536), (8.0, 1536), (None, 1536)])
def test_fallback_dimension(make_provider, dim, expected):
    assert make_provider({"MILVUS.FALLBACK_DIM": dim})._embedding.dim == expected


def mapped(digest: bytes):
    return [b / 255.0 - 0.5 for b in digest]


def test_hash_embeddings(vaultmill):
    H = vaultmill._HashEmbeddings
    assert H().dim == 1536 and H(dim=32.9).dim == 32
    assert H(dim=4).embed_query("abc") == [0.22941176470588232, -0.02941176470588236, -0.4137254901960784,
                                           0.24901960784313726]
    d = hashlib.sha256("hello".encode()).digest()
    assert H(dim=32).embed_query("hello") == mapped(d)
    assert H(dim=64).embed_query("hello") == mapped(d) * 2
    assert H(dim=0).embed_query("hello") == []
    assert len(H().embed_query("x")) == 1536
    assert H(dim=8).embed_documents(["a", "b"])[0] == H(dim=8).embed_query("a")
    assert H(dim=8).embed_documents(iter(["a"])) == [H(dim=8).embed_query("a")]
    assert H(dim=8).embed_documents([]) == []
    assert H(dim=2).embed_query("") == [0.3901960784313725, 0.19019607843137254]
    assert H(dim=2).embed_query("€") == mapped(hashlib.sha256("€".encode()).digest()[:2])


@pytest.mark.parametrize(
    "call, error",
    [(lambda H: H().embed_query(None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
     (lambda H: H().embed_documents(["a", None]), "Argument 'text' has incorrect type (expected str, got NoneType)"),
     (lambda H: H(dim="8"), "Argument 'dim' has incorrect type"),
     (lambda H: H(8), "positional argument"),
     (lambda H: H(dim=-1).embed_query("a"), "dim must not be negative"),
     (lambda H: H(dim=4).embed_query("\ud800"), "surrogate")],
)
def test_hash_embeddings_refusals(vaultmill, call, error):
    with pytest.raises((TypeError, ValueError)) as err:
        call(vaultmill._HashEmbeddings)
    assert error in str(err.value)


# --------------------------------------------------------------------------- collection names

MILVUS_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]{0,254}$")


def name_of(P, prefix, org_key, tag="hash"):
    p = object.__new__(P)
    p._collection_prefix, p._model_tag = prefix, tag
    return p._build_collection_name(org_key)


def short_hash(org_key):
    return hashlib.sha256(org_key.encode()).hexdigest()[:16]


@pytest.mark.parametrize(
    "prefix, org_key, expected",
    [
        # valid names that sanitising leaves alone stay as they are
        ("P", "global", "P_global_T"),
        ("quillmere", "acme_42", "quillmere_acme_42_T"),
        ("quillmere", "", "quillmere__T"),
        # the rest is sanitised and carries a hash of the organisation id
        ("quillmere", "north wing/7", "quillmere_north_wing_7_{h}_T"),
        ("quillmere", "a-b", "quillmere_a_b_{h}_T"),
        ("quillmere", "a  b", "quillmere_a__b_{h}_T"),
        ("quillmere", "café", "quillmere_caf__{h}_T"),
        ("my-app", "acme", "my_app_acme_{h}_T"),
        ("42", "acme", "_42_acme_{h}_T"),
        # an id shaped like a hashed name's tail is hashed too, so no kept name can equal a hashed one
        ("quillmere", "a_b_" + short_hash("a-b"), "quillmere_a_b_" + short_hash("a-b") + "_{h}_T"),
    ],
)
def test_collection_names(P, prefix, org_key, expected):
    name = name_of(P, prefix, org_key, "T")
    assert name == expected.format(h=short_hash(org_key))
    assert MILVUS_NAME.match(name)


def test_organisations_never_share_a_collection(P):
    keys = ["a-b", "a_b", "a b", "a/b", "a__b", "a_b_" + short_hash("a-b"), "x" * 300, "x" * 299 + "y",
            "é", "è", "", "global"]
    names = [name_of(P, "quillmere", k, "text_embedding_3_small") for k in keys]
    assert len(set(names)) == len(keys)
    assert all(MILVUS_NAME.match(n) for n in names), names


def test_long_keys_are_shortened_before_the_hash(P):
    key = "k" * 400
    name = name_of(P, "quillmere", key, "text_embedding_3_small")
    assert len(name) == 255
    assert name.endswith("_" + short_hash(key) + "_text_embedding_3_small")
    assert name.startswith("quillmere_kkk")
    # a key that just fits keeps its name unhashed
    fits = "k" * (255 - len("quillmere__text_embedding_3_small"))
    assert name_of(P, "quillmere", fits, "text_embedding_3_small") == f"quillmere_{fits}_text_embedding_3_small"


def test_collection_name_needs_text(P):
    with pytest.raises(TypeError, match="Argument 'org_key' has incorrect type"):
        name_of(P, "p", None)


# --------------------------------------------------------------------------- filter merging


@pytest.mark.parametrize(
    "primary, extras, expected",
    [
        (None, {}, None),
        ({}, {}, None),
        ({"topic": "a"}, {}, {"topic": "a"}),
        (None, {"source": "web"}, {"source": "web"}),
        ({"topic": "a", "n": (1, 2)}, {"source": "web"}, {"topic": "a", "n": [1, 2], "source": "web"}),
        ({"$and": [{"topic": "a"}]}, {"source": "web"}, {"$and": [{"topic": "a"}], "source": "web"}),
        ({"$and": [{"user_id": "u"}, {"scope": "org"}]}, {"user_id": "x"},
         {"$and": [{"user_id": "u"}, {"scope": "org"}], "user_id": "x"}),
        # a further keyword naming an entry of the filter replaces it; the other entries stay
        ({"topic": "a"}, {"topic": "b"}, {"topic": "b"}),
        ({"scope": "user", "source": "x"}, {"scope": "org"}, {"scope": "org", "source": "x"}),
        ({"user_id": "u1"}, {"user_id": "u2"}, {"user_id": "u2"}),
        ({"n": {"$gt": 1}, "m": 1}, {"n": {"$lt": 5}, "o": 2}, {"n": {"$lt": 5}, "m": 1, "o": 2}),
        ({1: "x"}, {}, {"1": "x"}),
    ],
)
def test_merge_filters(make_provider, primary, extras, expected):
    p = make_provider()
    before = json.dumps(primary, default=str)
    merged = p._merge_filters(primary, extras)
    assert merged == expected
    assert json.dumps(primary, default=str) == before  # the filter is not changed
    if primary:
        assert merged is not primary
    for name, value in extras.items():  # further values are taken as they are
        assert merged[name] is value


@pytest.mark.parametrize("primary, error", [("user_id = u", "must be a mapping"), ([{"a": 1}], "must be a mapping"),
                                            ({"day": date(2024, 1, 1)}, "not JSON serializable")])
def test_merge_filters_refusals(make_provider, primary, error):
    with pytest.raises(TypeError, match=error):
        make_provider()._merge_filters(primary, {})


@pytest.mark.parametrize(
    "actual, condition, expected",
    [
        # the text forms of both sides are compared
        (2, {}, True), (None, {}, True), (5, {"$eq": "5"}, True), ("5", {"$eq": 5}, True), (2, {"$eq": 2.0}, False),
        (True, {"$eq": "True"}, True), (True, {"$eq": 1}, False), (None, {"$eq": None}, True),
        (None, {"$eq": "None"}, True), (None, {"$ne": "u"}, True), ("u", {"$ne": "u"}, False),
        (["red", "blue"], {"$contains": "blu"}, True), (None, {"$contains": "on"}, True),
        ("a", {"$in": "abc"}, True), ("ab", {"$in": "abc"}, False), (2, {"$in": ["2"]}, True),
        (2, {"$in": [2.0]}, False), (5, {"$nin": [1, 2]}, True), (5, {"$nin": ["5"]}, False),
        (2, {"$in": 2}, False),
        # comparisons: numbers with numbers
        (2, {"$lte": 3, "$gt": 1}, True), ("2", {"$lte": 3}, False), (None, {"$lte": 3}, False),
        # operators nobody knows, and keys without "$"
        (2, {"$regex": "2"}, False), (2, {"lte": 3}, False), (2, {"$eq": 2, "$bogus": 1}, False),
        ("org", {"$eq": "org", "$ne": "org"}, False),
    ],
)
def test_match_operator(P, actual, condition, expected):
    assert P._match_operator(actual, condition) is expected


@pytest.mark.parametrize(
    "metadata, filt, expected",
    [
        ({"k": 5}, {"k": "5"}, True), ({"k": "True"}, {"k": True}, True), ({}, {"k": None}, True),
        ({"k": None}, {"k": "None"}, True), ({"k": 2}, {"k": 2.0}, False), ({"role_level": 2}, {"role_level": "2"}, True),
        ({"role_level": 2}, {"role_level": {"$in": [1, 2]}}, True), ({"k": 1}, {"k": {}}, True),
        ({}, {"$not": {}}, False), ({"k": 1}, {"$or": []}, False), ({}, {"$and": [{}, None]}, True),
    ],
)
def test_filter_matches_by_text_forms(make_provider, metadata, filt, expected):
    assert make_provider()._filter_matches(metadata, filt) is expected


def test_filter_matches_takes_dictionaries(make_provider):
    p = make_provider()
    assert p._filter_matches({"a": 1}, {"a": {"$gte": 1}}) is True
    with pytest.raises(TypeError, match="Argument 'metadata' has incorrect type"):
        p._filter_matches(None, {})


# --------------------------------------------------------------------------- ids and retention


@pytest.mark.parametrize(
    "args, text",
    [(("ab", "c", None), "abc"), (("a", "bc", None), "abc"), (("t", None, ""), "t"), (("t", "", None), "t"),
     (("hello Milvus", "smoke_user", "smoke_org"), "hello Milvussmoke_usersmoke_org"), (("é", "u", "o"), "éuo")],
)
def test_deterministic_id(P, args, text):
    assert P.deterministic_id(*args) == hashlib.sha256(text.encode()).hexdigest()


def test_deterministic_id_needs_all_three(P):
    with pytest.raises(TypeError):
        P.deterministic_id("t")
    with pytest.raises(TypeError):
        P.deterministic_id("t", None, None, None)


def test_purge_expired_only_logs(make_provider, milvus_log):
    p = make_provider()
    p._create_store = lambda name: pytest.fail("purge_expired must not open a store")
    assert p.purge_expired(30) is None and p.purge_expired() is None
    assert [r.getMessage() for r in milvus_log("INFO")][-1] == "Milvus provider: purge_expired not implemented (no-op)"
    with pytest.raises(TypeError):
        p.purge_expired("30")


# --------------------------------------------------------------------------- registration


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize(
    "setup, expect",
    [
        ("", "mine"),
        # another class under the name keeps it
        ("F.register_provider('milvus')(Other)", "other"),
        # a failing lookup counts as no registration
        ("F.get_provider_cls = classmethod(lambda cls, name: 1 / 0)", "mine"),
    ],
)
def test_registration(setup, expect):
    proc = run_python(f"""
        import sys
        sys.modules["{P_NAME}"] = None  # keep the registry from loading the provider itself
        from quillmere.vectorstores.factory import VectorStoreFactory as F
        del sys.modules["{P_NAME}"]
        class Other: pass
        saved = F.__dict__["get_provider_cls"]
        {setup}
        import {P_NAME} as m
        F.get_provider_cls = saved
        got = F.get_provider_cls("milvus")
        print("mine" if got is m.MilvusVectorStoreProvider else "other" if got is Other else got)
        assert m.MilvusVectorStoreProvider._instance is None  # nothing constructed at load
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expect


def test_the_registry_hands_out_the_provider(make_provider):
    from quillmere.vectorstores.factory import VectorStoreFactory

    p = make_provider()
    assert VectorStoreFactory.get_provider("milvus") is p
