#!/usr/bin/env bash
# Gives Windows/System32 of an NTFS volume file thousands of files, the way
# a Windows installation fills it, so that its index no longer fits its own
# record: the files are created one after another through libntfs-3g, and
# every few of them a one-cluster file elsewhere takes the cluster after the
# index's last block, so that each new index block lands in a run of its
# own. The index allocation's run list then outgrows the record and
# continues in extension records behind an $ATTRIBUTE_LIST.
#   fillsystem32.sh VOLUME [COUNT]   (4000 files by default)
# The directory must exist; nothing else of the volume is touched. Exits 3
# when the directory did not get an attribute list.
set -euo pipefail
export LC_ALL=C PATH="$PATH:/usr/sbin:/sbin"
volume=$1 count=${2:-4000}
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/../../tests/fixtures" && pwd) /usr/bin/python3 - "$volume" "$count" <<'PY'
import sys
from ntfs3g import S_IFDIR, S_IFREG, Volume
path, count = sys.argv[1], int(sys.argv[2])
vol = Volume(path)
# One cluster of the volume (its size from the boot sector).
with open(path, "rb") as f:
    boot = f.read(512)
cluster = int.from_bytes(boot[11:13], "little") * boot[13]
filler = b"f" * cluster
vol.create("/", "filler", S_IFDIR)
for i in range(count):
    vol.create("/Windows/System32", "file%05d.dll" % i, S_IFREG)
    if i % 8 == 7:
        vol.create("/filler", "f%05d" % i, S_IFREG, lambda ni: vol.write_data(ni, filler))
vol.umount()
PY
record=$(ntfsinfo -F /Windows/System32 "$volume" 2>/dev/null) || exit 1
grep -q 'ATTRIBUTE_LIST' <<<"$record" || exit 3
