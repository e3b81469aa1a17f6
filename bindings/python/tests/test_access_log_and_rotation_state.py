"""The access log read back, and what an operator may ask about rotations
without taking part in one."""

import os
import subprocess
import sys

import pytest

import kelmcrypt
from kelmcrypt import AccessLogPosition, ErrorCode, StorageError


def rows(page):
    return [(e.operation, e.module, e.key) for e in page.entries]


def test_the_log_is_read_from_the_start_and_then_from_where_a_reading_ended(installation):
    start = AccessLogPosition()
    empty = kelmcrypt.read_access_log()
    assert empty.entries == [] and empty.next == start  # no log yet: nothing made, nothing moved

    with kelmcrypt.Vault.open("Tools", "Main") as vault:
        vault.store("greeting", "hello")
        first = kelmcrypt.read_access_log()
        # The module's credentials record went into the master vault first.
        assert rows(first) == [("Store", "Master-KeyChain", "Tools"), ("Store", "Tools-Main", "greeting")]
        entry = first.entries[1]
        assert len(entry.time) == len("2026-12-12T23:53:00.123Z") and entry.time.endswith("Z")
        assert entry.process.endswith(f"({os.getpid()})")
        assert first.next != start

        vault.retrieve("greeting")
        vault.delete("greeting")
        vault.wipe_all()
    later = kelmcrypt.read_access_log(first.next)
    assert rows(later) == [("Retrieve", "Tools-Main", "greeting"), ("Delete", "Tools-Main", "greeting"),
                           ("Wipe", "Tools-Main", "--")]
    # Nothing appended since: no rows, the same position.
    assert kelmcrypt.read_access_log(later.next) == kelmcrypt.AccessLogPage([], later.next)
    # From the beginning again: every row, in log order.
    assert rows(kelmcrypt.read_access_log()) == rows(first) + rows(later)
    # The values stored never appear.
    assert all("hello" not in str(e) for e in first.entries + later.entries)


def test_a_log_others_can_write_is_refused(installation):
    installation.store("Tools", "Main", {"k": "v"})
    log = os.path.join(kelmcrypt.agent_paths().user_logs, "vaultaccess.log")
    os.chmod(log, 0o622)
    with pytest.raises(StorageError) as refused:
        kelmcrypt.read_access_log()
    assert refused.value.code == ErrorCode.STORAGE and "vaultaccess.log" in refused.value.description


def test_rotation_state_of_a_quiet_installation_and_where_its_backup_would_go(installation):
    installation.store("Tools", "Main", {"k": "v"})
    assert kelmcrypt.is_rotation_pending() is False
    assert kelmcrypt.is_rotation_running() is False
    assert kelmcrypt.rotation_backup_path() == kelmcrypt.agent_paths().vault + ".backup"


def test_an_interrupted_rotation_is_pending_until_recovered(installation):
    installation.store("Tools", "Main", {"k": "v"})
    # What a restore killed after it moved the backup into place leaves: the
    # rotation's record beside the vault directory, and no backup
    # (docs/rotation.md, "Interrupted states and recovery").
    record = kelmcrypt.agent_paths().vault + ".rotating"
    with open(os.open(record, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write("rotation\n")
    assert kelmcrypt.is_rotation_pending() is True
    assert kelmcrypt.is_rotation_running() is False  # nobody holds the lock: it waits for its recovery
    kelmcrypt.recover_interrupted_rotation()
    assert kelmcrypt.is_rotation_pending() is False and not os.path.exists(record)
    with kelmcrypt.Vault.open("Tools", "Main", create=False) as vault:
        assert vault.retrieve("k") == "v"


# A process that holds the vault directory's lock exclusively, as a running
# rotation does (docs/vault-store.md, "The lock file and the directory's
# shared state": byte 1 is the lock), until its standard input closes.
HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1)
print("held", flush=True)
sys.stdin.read()
"""


def test_a_rotation_another_process_runs_is_seen_while_it_holds_the_lock(installation):
    installation.store("Tools", "Main", {"k": "v"})
    lock = kelmcrypt.agent_paths().vault + ".lock"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, lock], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        assert kelmcrypt.is_rotation_running() is True
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    assert holder.returncode == 0
    assert kelmcrypt.is_rotation_running() is False
