"""The library's diagnostic entries: to a handler, dropped, or back to the
default destination (here the file KELMCRYPT_LOG_FILE names, set by
conftest)."""

import os
import subprocess
import sys
import threading

import pytest

import kelmcrypt
from kelmcrypt import Algorithm, DiagnosticLevel

from conftest import DIAGNOSTICS, run_python


@pytest.fixture(autouse=True)
def default_afterwards():
    yield
    kelmcrypt.restore_default_diagnostics()


def fail_to_decrypt(password: str = "wrong password") -> kelmcrypt.KelmCryptError:
    """Makes the library write one error entry, and returns the failure."""
    cryptor = kelmcrypt.Cryptor.shared()
    sealed = cryptor.encrypt("x", password="the password", algorithm=Algorithm.BLAKE2B)
    with pytest.raises(kelmcrypt.CipherError) as failed:
        cryptor.decrypt(sealed, password=password, algorithm=Algorithm.BLAKE2B)
    return failed.value


def log_size() -> int:
    return os.path.getsize(DIAGNOSTICS) if os.path.exists(DIAGNOSTICS) else 0


def test_a_handler_takes_each_entry_from_every_thread_instead_of_the_log():
    fail_to_decrypt()
    assert log_size() > 0, "the default destination is the log file"
    size = log_size()
    entries = []
    kelmcrypt.set_diagnostic_handler(entries.append)

    fail_to_decrypt()
    (entry,) = entries
    assert isinstance(entry, kelmcrypt.DiagnosticEntry)
    assert entry.level is DiagnosticLevel.ERROR and entry.level.logging_level == 40
    assert entry.component == "KelmCryptor" and entry.function.startswith("decrypt") and entry.line > 0
    assert "did not authenticate" in entry.message
    assert str(entry) == f"ERROR KelmCryptor {entry.function}:{entry.line} {entry.message}"

    # Entries of other threads reach it too, on their own thread.
    threads_seen = []
    kelmcrypt.set_diagnostic_handler(lambda e: threads_seen.append(threading.get_ident()))
    workers = [threading.Thread(target=fail_to_decrypt) for _ in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert sorted(threads_seen) == sorted(worker.ident for worker in workers)
    assert log_size() == size


def test_silenced_entries_go_nowhere_and_the_default_comes_back():
    entries = []
    kelmcrypt.set_diagnostic_handler(entries.append)
    kelmcrypt.silence_diagnostics()
    size = log_size()
    fail_to_decrypt()
    assert entries == [] and log_size() == size
    kelmcrypt.restore_default_diagnostics()
    fail_to_decrypt()
    assert entries == [] and log_size() > size
    with open(DIAGNOSTICS, errors="replace") as log:
        assert "did not authenticate" in log.read()[size:]


def test_a_handler_that_raises_loses_its_entry_and_nothing_else(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def broken(entry):
        raise RuntimeError("the handler broke")

    kelmcrypt.set_diagnostic_handler(broken)
    failure = fail_to_decrypt()
    assert failure.code == kelmcrypt.ErrorCode.WRONG_CREDENTIALS
    assert [type(r.exc_value) for r in reported] == [RuntimeError]


def test_a_handler_may_call_the_library_and_replace_itself():
    first, second = [], []

    def first_handler(entry):
        first.append(entry)
        # A library call that fails inside the handler: its entry is not
        # handed back, and its reason is not the logging call's.
        with pytest.raises(kelmcrypt.MalformedTextError):
            kelmcrypt.Cryptor.shared().decrypt("%%%", password="p")
        kelmcrypt.set_diagnostic_handler(second.append)

    kelmcrypt.set_diagnostic_handler(first_handler)
    failure = fail_to_decrypt()
    assert type(failure) is kelmcrypt.CipherCredentialsError
    assert len(first) == 1 and second == []
    fail_to_decrypt()
    assert len(first) == 1 and len(second) == 1


def test_a_handler_must_be_callable():
    with pytest.raises(TypeError):
        kelmcrypt.set_diagnostic_handler("not callable")  # type: ignore[arg-type]


def test_the_default_is_restored_as_the_interpreter_exits(tmp_path):
    # Entries the library writes after the interpreter's exit functions ran
    # must not call into it: they go to the default destination.
    log = tmp_path / "log"
    ran = run_python(
        "import atexit, kelmcrypt\n"
        "def fail():\n"
        "    try:\n"
        "        kelmcrypt.Cryptor.shared().decrypt('%%%', password='p')\n"
        "    except kelmcrypt.MalformedTextError:\n"
        "        pass\n"
        "kelmcrypt.set_diagnostic_handler(lambda e: print('handled', e.message, flush=True))\n"
        "fail()\n"
        "atexit._run_exitfuncs()\n"
        "fail()\n",
        KELMCRYPT_LOG_FILE=str(log))
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines() == ["handled Decryption failed: Malformed cipher text: not standard base64 "
                                       "with padding (3 characters)"]
    assert "Malformed cipher text" in log.read_text()


def test_without_a_log_file_the_entries_go_to_the_kelmcrypt_logger(monkeypatch, caplog):
    monkeypatch.delenv("KELMCRYPT_LOG_FILE")
    size = log_size()
    kelmcrypt.restore_default_diagnostics()
    with caplog.at_level("INFO", logger="kelmcrypt"):
        fail_to_decrypt()
    (record,) = [r for r in caplog.records if r.name == "kelmcrypt"]
    assert record.levelname == "ERROR"
    assert record.getMessage() == f"KelmCryptor: {record.kelmcrypt_entry.message}"
    assert "did not authenticate" in record.getMessage()
    assert log_size() == size, "an entry also went to the log file"


# A fresh interpreter with no log file set: a library keeps quiet until the
# program configures logging (a NullHandler on "kelmcrypt", nothing on
# standard error), and then its entries come through logging alone.
@pytest.mark.parametrize("configure, shown", [("", False), ("logging.basicConfig(format='logged %(name)s %(message)s')\n", True)])
def test_a_fresh_interpreter_logs_through_logging_only(configure, shown):
    environment = {key: value for key, value in os.environ.items() if key != "KELMCRYPT_LOG_FILE"}
    ran = subprocess.run(
        [sys.executable, "-c",
         "import logging, kelmcrypt\n" + configure +
         "try:\n"
         "    kelmcrypt.Cryptor.shared().decrypt('%%%', password='p')\n"
         "except kelmcrypt.MalformedTextError:\n"
         "    print('raised', flush=True)\n"],
        env=environment, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == "raised\n"
    if shown:
        (line,) = ran.stderr.splitlines()
        assert line.startswith("logged kelmcrypt KelmCryptor: "), ran.stderr
    else:
        assert ran.stderr == ""
