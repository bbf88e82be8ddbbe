"""The archive unpacking tool: listings, bad inputs, member names and size limits."""
import os
import stat
import zipfile

import pytest
from langchain_core.tools import StructuredTool

from quillmere.agents.tools import crateopener
from quillmere.agents.tools.crateopener import unzip_file_structured as unzip


def make_zip(path, members):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in members:
            z.writestr(name, data)
    return str(path)


def test_module_surface():
    tool = crateopener.unzip_file_tool
    assert type(tool) is StructuredTool and tool.name == "unzip_file"
    assert tool.description == ("Unzips a zip archive into a temporary directory. Takes a JSON object with:\n"
                                "- zip_path: path to the .zip file\n"
                                "Returns a list of paths of all extracted files, or an error message.")
    assert tool.args_schema is crateopener.UnzipFileInput
    assert crateopener.UnzipFileInput.__doc__ == "Input schema for the unzip_file_structured tool."
    assert unzip.__doc__ == ("\n    Unzips `zip_path` into a temporary directory and returns a list of extracted "
                             "file paths.\n    ")


def test_listing_order_and_place(tmp_path, private_tmpdir):
    z = make_zip(tmp_path / "a.zip", [("sub/deep/c.txt", "c"), ("top.txt", "t"), ("sub/b.txt", "b"), ("empty/", "")])
    out = unzip(z)
    target = os.path.dirname(out[0])
    assert os.path.basename(target).startswith("unzipped_") and os.path.dirname(target) == str(private_tmpdir)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o700
    rel = [os.path.relpath(p, target) for p in out]
    assert rel == ["top.txt", "sub/b.txt", "sub/deep/c.txt"]
    assert open(out[0]).read() == "t"
    again = unzip(z)
    assert os.path.dirname(again[0]) != target and [os.path.relpath(p, os.path.dirname(again[0])) for p in again] == rel


def test_folders_only_gives_empty_list(tmp_path, private_tmpdir):
    assert unzip(make_zip(tmp_path / "d.zip", [("a/", ""), ("a/b/", "")])) == []
    assert unzip(make_zip(tmp_path / "e.zip", [])) == []


def test_missing_and_directory_create_nothing(tmp_path, private_tmpdir):
    for p in (str(tmp_path / "nope.zip"), str(tmp_path)):
        assert unzip(p) == ["Error: Zip file '" + p + "' does not exist"]
    assert os.listdir(private_tmpdir) == []


def test_not_a_zip(tmp_path, private_tmpdir):
    p = tmp_path / "x.zip"
    p.write_text("plain text")
    out = unzip(str(p))
    assert len(out) == 1 and out[0].startswith("Error unzipping file: ") and "\nTraceback" in out[0]
    (made,) = os.listdir(private_tmpdir)
    assert made.startswith("unzipped_") and os.listdir(private_tmpdir / made) == []


def test_hostile_member_names_land_inside(tmp_path, private_tmpdir):
    link = zipfile.ZipInfo("link")
    link.external_attr = (stat.S_IFLNK | 0o777) << 16
    path = tmp_path / "evil.zip"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("../../escape.txt", "e")
        z.writestr("/abs/root.txt", "r")
        z.writestr(link, "/etc/passwd")
    out = unzip(str(path))
    (made,) = os.listdir(private_tmpdir)
    target = str(private_tmpdir / made)
    assert sorted(os.path.relpath(p, target) for p in out) == ["abs/root.txt", "escape.txt", "link"]
    assert all(os.path.realpath(p).startswith(target + os.sep) for p in out)
    link_file = os.path.join(target, "link")
    assert not os.path.islink(link_file) and open(link_file).read() == "/etc/passwd"
    assert not (tmp_path / "escape.txt").exists()


@pytest.mark.parametrize("env,members,needle", [
    ({"UNZIP_MAX_FILES": "2"}, [("a", "1"), ("b", "2"), ("c", "3")], "UNZIP_MAX_FILES"),
    ({"UNZIP_MAX_BYTES": "10"}, [("a", "123456"), ("b", "123456")], "UNZIP_MAX_BYTES"),
])
def test_limits_refuse_before_extracting(tmp_path, private_tmpdir, monkeypatch, env, members, needle):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    out = unzip(make_zip(tmp_path / "big.zip", members))
    assert len(out) == 1 and out[0].startswith("Error unzipping file: ") and needle in out[0]
    assert "\nTraceback" in out[0] or "\nValueError" in out[0]
    (made,) = os.listdir(private_tmpdir)
    assert os.listdir(private_tmpdir / made) == []


def test_limits_at_the_bound_pass(tmp_path, private_tmpdir, monkeypatch):
    monkeypatch.setenv("UNZIP_MAX_FILES", "2")
    monkeypatch.setenv("UNZIP_MAX_BYTES", "4")
    assert len(unzip(make_zip(tmp_path / "ok.zip", [("a", "12"), ("b", "34")]))) == 2


def test_lying_header_fails_its_checksum(tmp_path, private_tmpdir):
    path = tmp_path / "lie.zip"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_STORED) as z:
        z.writestr("a.txt", "A" * 100)
    data = bytearray(path.read_bytes())
    # Declare 10 bytes in both headers: the reader stops there and the CRC no longer matches.
    for sig, off in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        i = data.index(sig)
        data[i + off:i + off + 4] = (10).to_bytes(4, "little")
    path.write_bytes(bytes(data))
    out = unzip(str(path))
    assert len(out) == 1 and out[0].startswith("Error unzipping file: ") and "CRC" in out[0]


def test_argument_type():
    with pytest.raises(TypeError, match="has incorrect type"):
        unzip(None)
