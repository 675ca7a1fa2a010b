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
/usr/bin/python3 - "$volume" "$count" <<'PY'
import ctypes, ctypes.util, glob, sys
name = ctypes.util.find_library("ntfs-3g") or next(iter(sorted(glob.glob("/usr/lib*/**/libntfs-3g.so*", recursive=True))), None)
if not name:
    sys.exit("libntfs-3g shared library not found (Debian package: libntfs-3g89)")
lib = ctypes.CDLL(name)
vp = ctypes.c_void_p
lib.ntfs_mount.restype = vp
lib.ntfs_mount.argtypes = [ctypes.c_char_p, ctypes.c_ulong]
lib.ntfs_umount.argtypes = [vp, ctypes.c_int]
lib.ntfs_pathname_to_inode.restype = vp
lib.ntfs_pathname_to_inode.argtypes = [vp, vp, ctypes.c_char_p]
lib.ntfs_mbstoucs.argtypes = [ctypes.c_char_p, ctypes.POINTER(vp)]
lib.ntfs_create.restype = vp
lib.ntfs_create.argtypes = [vp, ctypes.c_uint32, vp, ctypes.c_uint8, ctypes.c_uint]
lib.ntfs_inode_close.argtypes = [vp]
lib.ntfs_attr_open.restype = vp
lib.ntfs_attr_open.argtypes = [vp, ctypes.c_uint32, vp, ctypes.c_uint32]
lib.ntfs_attr_pwrite.restype = ctypes.c_int64
lib.ntfs_attr_pwrite.argtypes = [vp, ctypes.c_int64, ctypes.c_int64, vp]
lib.ntfs_attr_close.argtypes = [vp]
S_IFDIR, S_IFREG, AT_DATA = 0o040000, 0o100000, 0x80
unnamed = ctypes.addressof(ctypes.c_uint16.in_dll(lib, "AT_UNNAMED"))
path, count = sys.argv[1], int(sys.argv[2])
vol = lib.ntfs_mount(path.encode(), 0)
if not vol:
    sys.exit("cannot open " + path)

def create(parent, base, mode):
    pni = lib.ntfs_pathname_to_inode(vol, None, parent.encode())
    if not pni:
        sys.exit("no " + parent)
    u = vp()
    n = lib.ntfs_mbstoucs(base.encode(), ctypes.byref(u))
    ni = lib.ntfs_create(pni, 0, u, n, mode) if n > 0 else None
    lib.ntfs_inode_close(pni)
    if not ni:
        sys.exit("cannot create " + parent + "/" + base)
    return ni

# One cluster of the volume (its size from the boot sector).
with open(path, "rb") as f:
    boot = f.read(512)
cluster = int.from_bytes(boot[11:13], "little") * boot[13]
filler = ctypes.create_string_buffer(b"f" * cluster)
lib.ntfs_inode_close(create("/", "filler", S_IFDIR))
for i in range(count):
    lib.ntfs_inode_close(create("/Windows/System32", "file%05d.dll" % i, S_IFREG))
    if i % 8 == 7:
        ni = create("/filler", "f%05d" % i, S_IFREG)
        na = lib.ntfs_attr_open(ni, AT_DATA, unnamed, 0)
        if not na or lib.ntfs_attr_pwrite(na, 0, cluster, filler) != cluster:
            sys.exit("cannot write a filler file")
        lib.ntfs_attr_close(na)
        lib.ntfs_inode_close(ni)
if lib.ntfs_umount(vol, 0) != 0:
    sys.exit("cannot close " + path)
PY
record=$(ntfsinfo -F /Windows/System32 "$volume" 2>/dev/null) || exit 1
grep -q 'ATTRIBUTE_LIST' <<<"$record" || exit 3
