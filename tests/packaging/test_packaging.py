"""The installed form: `cmake --install`, the manual pages, the systemd unit and the packages."""

import os
import shutil
import subprocess
import zipfile

import pytest

SOURCE_DIR = os.environ.get("TEV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BUILD_DIR = os.environ.get("TEV_BUILD_DIR", os.path.join(SOURCE_DIR, "build/native"))
WIN32_BUILD_DIR = os.environ.get("TEV_WIN32_BUILD_DIR", os.path.join(SOURCE_DIR, "build/win32"))
MAN_PAGES = ["docs/man/Tevgate.8", "docs/man/Tevquery.1", "docs/man/oxvel-sim.1"]
INSTALLED = ["bin/Tevgate", "bin/Tevquery", "bin/oxvel-sim", "share/man/man8/Tevgate.8",
             "share/man/man1/Tevquery.1", "share/man/man1/oxvel-sim.1", "lib/systemd/system/Tevgate@.service"]


def run(*command, **options):
    return subprocess.run(command, capture_output=True, check=True, **options)


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    """The native build installed below a DESTDIR with the prefix /usr, as a package installs it."""
    destdir = tmp_path_factory.mktemp("destdir")
    run("cmake", "--install", BUILD_DIR, "--prefix", "/usr", env=dict(os.environ, DESTDIR=str(destdir)))
    return destdir / "usr"


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", str(out))
    (package,) = [name for name in os.listdir(out) if name.endswith(".deb")]
    return out / package


@pytest.mark.parametrize("prefix", ["/usr", "/opt/tevgate"])
def test_install_honours_prefix_and_destdir(tmp_path, prefix):
    run("cmake", "--install", BUILD_DIR, "--prefix", prefix, env=dict(os.environ, DESTDIR=str(tmp_path)))
    root = str(tmp_path) + prefix
    assert sorted(INSTALLED) == sorted(path for path in INSTALLED if os.path.isfile(os.path.join(root, path)))
    with open(os.path.join(root, "lib/systemd/system/Tevgate@.service")) as unit:
        assert f"ExecStart={prefix}/bin/Tevgate %i\n" in unit.read()


@pytest.mark.parametrize("page", MAN_PAGES)
def test_manual_page_renders_without_warnings(page):
    rendered = run("groff", "-ww", "-z", "-man", "-t", os.path.join(SOURCE_DIR, page),
                   env=dict(os.environ, LC_ALL="C.UTF-8"))
    assert rendered.stderr == b""
    text = run("man", "-l", "-P", "cat", os.path.join(SOURCE_DIR, page),
               env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")).stdout
    for section in (b"NAME", b"SYNOPSIS", b"DESCRIPTION", b"EXAMPLES", b"SEE ALSO"):
        assert section in text


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="needs systemd-analyze")
def test_unit_verifies(staged, tmp_path):
    with open(staged / "lib/systemd/system/Tevgate@.service") as installed:
        unit = installed.read()
    # Verified against the program just built, since the installed path is not on this machine.
    built = os.path.join(BUILD_DIR, "bin/Tevgate")
    instance = tmp_path / "Tevgate@2.service"
    instance.write_text(unit.replace("ExecStart=/usr/bin/Tevgate", f"ExecStart={built}"))
    verified = subprocess.run(["systemd-analyze", "verify", "--man=no", str(instance)], capture_output=True)
    assert (verified.returncode, verified.stdout, verified.stderr) == (0, b"", b"")
    for setting in ("Type=exec", "Restart=always", "After=network.target", "StandardOutput=journal",
                    "DynamicUser=yes", "SupplementaryGroups=dialout", "NoNewPrivileges=yes",
                    "ProtectSystem=strict", "PrivateTmp=yes"):
        assert setting + "\n" in unit


def needed_packages():
    """The Debian packages that hold the shared libraries the built programs load."""
    packages = set()
    for program in ("Tevgate", "Tevquery", "oxvel-sim"):
        loaded = run("ldd", os.path.join(BUILD_DIR, "bin", program)).stdout.decode()
        for line in loaded.splitlines():
            if " => /" in line:
                library = line.split(" => ")[1].split(" (")[0]
                # With merged /usr a library may be registered under either path.
                for path in (library, "/usr" + library, os.path.realpath(library)):
                    found = subprocess.run(["dpkg", "-S", path], capture_output=True)
                    if found.returncode == 0:
                        packages.add(found.stdout.decode().split(":")[0])
                        break
                else:
                    raise AssertionError(f"no package holds {library}")
    return packages


def test_debian_package(deb, tmp_path):
    fields = run("dpkg-deb", "-f", str(deb), "Package", "Version", "Architecture", "Depends").stdout.decode()
    assert "Package: tevgate\n" in fields and "Version: 0.0.0.1\n" in fields
    depends = {entry.split()[0] for entry in fields.split("Depends: ")[1].strip().split(", ")}
    assert needed_packages() <= depends, fields
    contents = run("dpkg-deb", "-c", str(deb)).stdout.decode()
    for path in INSTALLED:
        assert f"./usr/{path}\n" in contents
    assert "/etc/" not in contents

    run("dpkg", "-x", str(deb), str(tmp_path))
    for program, title in (("Tevgate", b"Tevgate V0.0.0.1"), ("Tevquery", b"Tevquery V0.0.0.1")):
        usage = subprocess.run([str(tmp_path / "usr/bin" / program), "-h"], capture_output=True)
        assert usage.returncode == 255
        assert usage.stdout.startswith(title)


@pytest.mark.skipif(not os.path.exists(os.path.join(WIN32_BUILD_DIR, "CPackConfig.cmake")),
                    reason="needs the Windows build")
def test_windows_zip(tmp_path):
    run("cpack", "-G", "ZIP", "--config", os.path.join(WIN32_BUILD_DIR, "CPackConfig.cmake"), "-B", str(tmp_path))
    with zipfile.ZipFile(tmp_path / "tevgate-0.0.0.1-win32.zip") as archive:
        assert sorted(archive.namelist()) == ["REGISTERING.txt", "Tevgate.exe", "Tevquery.exe"]
        assert b"Oxvellink        5025/tcp" in archive.read("REGISTERING.txt")
