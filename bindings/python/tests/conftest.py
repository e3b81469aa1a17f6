"""Every test works in a throwaway agent installation: nothing here reads or
writes the machine's own. The library reads its settings at first use, so
they are set before anything loads it."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

_SCRATCH = tempfile.mkdtemp(prefix="kelmcrypt-python-")
DIAGNOSTICS = os.path.join(_SCRATCH, "diagnostics.log")
os.environ["KELMCRYPT_LOG_FILE"] = DIAGNOSTICS
os.environ.setdefault("KELMCRYPT_LAUNCH_DAEMON_PLIST", os.path.join(_SCRATCH, "no-launch-daemon.plist"))
os.environ.setdefault("KELMCRYPT_BINDING_FILE", os.path.join(_SCRATCH, "binding", "secret"))

import kelmcrypt  # noqa: E402  (after the settings)

# The server salt of INSTALLTIME 1700000000.
SERVER_SALT = "RiRIrLVliLVMqEhUPAsl"


class Installation:
    def __init__(self, base: str) -> None:
        self.base = base
        self.server_info = os.path.join(base, "data", "serverinfo.plist")
        os.makedirs(os.path.join(base, "data"))
        with open(self.server_info, "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
                    "<key>INSTALLTIME</key><string>1700000000</string></dict></plist>\n")
        kelmcrypt.set_base_path(base)

    def store(self, module: str, submodule: str, entries: dict) -> None:
        with kelmcrypt.Vault.open(module, submodule) as vault:
            for key, value in entries.items():
                vault.store(key, value)


@pytest.fixture
def installation():
    base = tempfile.mkdtemp(prefix="base-", dir=_SCRATCH)
    shutil.rmtree(base)
    yield Installation(base)
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def diagnostic_entries():
    """The library's diagnostic entries while the test runs, instead of the
    log file; the default destination afterwards."""
    entries = []
    kelmcrypt.set_diagnostic_handler(entries.append)
    yield entries
    kelmcrypt.restore_default_diagnostics()


def run_python(code: str, *arguments: str, **environment: str) -> subprocess.CompletedProcess:
    """code run by a fresh interpreter (which reads the library's settings
    anew) with this process's environment plus environment."""
    env = dict(os.environ, **environment)
    return subprocess.run([sys.executable, "-c", code, *arguments], env=env, capture_output=True, text=True,
                          timeout=120)


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_SCRATCH, ignore_errors=True)
