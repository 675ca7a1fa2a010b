#include "engine/fat/fatbootcode.h"

#include <cstring>

#include "platform/core/le.h"

namespace Orvane14::fat {

namespace {

// Assembled for 16-bit real mode at 0000:7C5A (GNU as, .code16, linked
// with -Ttext=0x7C5A --oformat binary) from:
//
//   .code16
//   .intel_syntax noprefix
//   .set BPS, 0x7C0B
//   .set SPC, 0x7C0D
//   .set RSVD, 0x7C0E
//   .set NFATS, 0x7C10
//   .set HIDDEN, 0x7C1C
//   .set FATSZ, 0x7C24
//   .set ROOTCL, 0x7C2C
//   .set DRIVE, 0x7C40
//   .set DAP, 0x0500
//   .set FATSTART, 0x0510
//   .set DATASTART, 0x0514
//   .set DIRBUF, 0x1000
//   .set FATBUF, 0x3000
//   .set LOADSEG, 0x2000
//   .globl _start
//   _start:
//     cli
//     xor ax, ax
//     mov ds, ax
//     mov es, ax
//     mov ss, ax
//     mov sp, 0x7C00
//     sti
//     cld
//     mov [DRIVE], dl
//     movzx eax, word ptr [RSVD]
//     mov [FATSTART], eax
//     movzx ecx, byte ptr [NFATS]
//     mov eax, [FATSZ]
//     mul ecx
//     add eax, [FATSTART]
//     mov [DATASTART], eax
//     mov eax, [ROOTCL]
//   dirCluster:
//     call clusterLba
//     movzx cx, byte ptr [SPC]
//   dirSector:
//     mov bx, DIRBUF
//     call readSector
//     mov di, bx
//     mov dx, [BPS]
//   dirEntry:
//     cmp byte ptr [di], 0
//     je fail
//     push cx
//     push di
//     mov si, offset loaderName
//     mov cx, 11
//     repe cmpsb
//     pop di
//     pop cx
//     je found
//     add di, 32
//     sub dx, 32
//     ja dirEntry
//     inc eax
//     loop dirSector
//     mov eax, ebp
//     call nextCluster
//     jb dirCluster
//   fail:
//     mov si, offset message
//   print:
//     lodsb
//     test al, al
//     jz halt
//     mov ah, 0x0E
//     mov bx, 7
//     int 0x10
//     jmp print
//   halt:
//     xor ax, ax
//     int 0x16
//     int 0x19
//   found:
//     mov ax, [di+20]
//     shl eax, 16
//     mov ax, [di+26]
//     push LOADSEG
//     pop es
//   loadCluster:
//     call clusterLba
//     movzx cx, byte ptr [SPC]
//   loadSector:
//     xor bx, bx
//     call readSector
//     mov dx, [BPS]
//     shr dx, 4
//     mov di, es
//     add di, dx
//     cmp di, 0x9000
//     jae fail
//     mov es, di
//     inc eax
//     loop loadSector
//     mov eax, ebp
//     call nextCluster
//     jb loadCluster
//     mov dl, [DRIVE]
//     ljmp 0x2000, 0
//   # eax: cluster -> ebp: cluster, eax: its first sector in the volume
//   clusterLba:
//     mov ebp, eax
//     sub eax, 2
//     cmp eax, 0x0FFFFFF0
//     jae fail
//     movzx ecx, byte ptr [SPC]
//     mul ecx
//     add eax, [DATASTART]
//     ret
//   # eax: cluster -> eax: its FAT entry; CF set while it links on
//   nextCluster:
//     push es
//     push 0
//     pop es
//     shl eax, 2
//     movzx ecx, word ptr [BPS]
//     xor edx, edx
//     div ecx
//     add eax, [FATSTART]
//     mov bx, FATBUF
//     call readSector
//     mov di, dx
//     mov eax, [bx+di]
//     and eax, 0x0FFFFFFF
//     pop es
//     cmp eax, 0x0FFFFFF8
//     ret
//   # eax: sector of the volume -> es:bx
//   readSector:
//     pushad
//     add eax, [HIDDEN]
//     mov si, DAP
//     mov dword ptr [si], 0x00010010
//     mov [si+4], bx
//     mov [si+6], es
//     mov [si+8], eax
//     mov dword ptr [si+12], 0
//     mov ah, 0x42
//     mov dl, [DRIVE]
//     int 0x13
//     popad
//     jc fail
//     ret
//   loaderName:
//     .ascii "           "
//   message:
//     .asciz "Boot failed: no loader or disk error\r\n"
constexpr u8 kCode[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0xFC, 0x88, 0x16,
    0x40, 0x7C, 0x66, 0x0F, 0xB7, 0x06, 0x0E, 0x7C, 0x66, 0xA3, 0x10, 0x05, 0x66, 0x0F, 0xB6, 0x0E,
    0x10, 0x7C, 0x66, 0xA1, 0x24, 0x7C, 0x66, 0xF7, 0xE1, 0x66, 0x03, 0x06, 0x10, 0x05, 0x66, 0xA3,
    0x14, 0x05, 0x66, 0xA1, 0x2C, 0x7C, 0xE8, 0x92, 0x00, 0x0F, 0xB6, 0x0E, 0x0D, 0x7C, 0xBB, 0x00,
    0x10, 0xE8, 0xD7, 0x00, 0x89, 0xDF, 0x8B, 0x16, 0x0B, 0x7C, 0x80, 0x3D, 0x00, 0x74, 0x22, 0x51,
    0x57, 0xBE, 0xA7, 0x7D, 0xB9, 0x0B, 0x00, 0xF3, 0xA6, 0x5F, 0x59, 0x74, 0x2B, 0x83, 0xC7, 0x20,
    0x83, 0xEA, 0x20, 0x77, 0xE5, 0x66, 0x40, 0xE2, 0xD5, 0x66, 0x89, 0xE8, 0xE8, 0x7A, 0x00, 0x72,
    0xC5, 0xBE, 0xB2, 0x7D, 0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10,
    0xEB, 0xF2, 0x31, 0xC0, 0xCD, 0x16, 0xCD, 0x19, 0x8B, 0x45, 0x14, 0x66, 0xC1, 0xE0, 0x10, 0x8B,
    0x45, 0x1A, 0x68, 0x00, 0x20, 0x07, 0xE8, 0x32, 0x00, 0x0F, 0xB6, 0x0E, 0x0D, 0x7C, 0x31, 0xDB,
    0xE8, 0x78, 0x00, 0x8B, 0x16, 0x0B, 0x7C, 0xC1, 0xEA, 0x04, 0x8C, 0xC7, 0x01, 0xD7, 0x81, 0xFF,
    0x00, 0x90, 0x73, 0xBD, 0x8E, 0xC7, 0x66, 0x40, 0xE2, 0xE4, 0x66, 0x89, 0xE8, 0xE8, 0x29, 0x00,
    0x72, 0xD4, 0x8A, 0x16, 0x40, 0x7C, 0xEA, 0x00, 0x00, 0x00, 0x20, 0x66, 0x89, 0xC5, 0x66, 0x83,
    0xE8, 0x02, 0x66, 0x3D, 0xF0, 0xFF, 0xFF, 0x0F, 0x73, 0x97, 0x66, 0x0F, 0xB6, 0x0E, 0x0D, 0x7C,
    0x66, 0xF7, 0xE1, 0x66, 0x03, 0x06, 0x14, 0x05, 0xC3, 0x06, 0x6A, 0x00, 0x07, 0x66, 0xC1, 0xE0,
    0x02, 0x66, 0x0F, 0xB7, 0x0E, 0x0B, 0x7C, 0x66, 0x31, 0xD2, 0x66, 0xF7, 0xF1, 0x66, 0x03, 0x06,
    0x10, 0x05, 0xBB, 0x00, 0x30, 0xE8, 0x13, 0x00, 0x89, 0xD7, 0x66, 0x8B, 0x01, 0x66, 0x25, 0xFF,
    0xFF, 0xFF, 0x0F, 0x07, 0x66, 0x3D, 0xF8, 0xFF, 0xFF, 0x0F, 0xC3, 0x66, 0x60, 0x66, 0x03, 0x06,
    0x1C, 0x7C, 0xBE, 0x00, 0x05, 0x66, 0xC7, 0x04, 0x10, 0x00, 0x01, 0x00, 0x89, 0x5C, 0x04, 0x8C,
    0x44, 0x06, 0x66, 0x89, 0x44, 0x08, 0x66, 0xC7, 0x44, 0x0C, 0x00, 0x00, 0x00, 0x00, 0xB4, 0x42,
    0x8A, 0x16, 0x40, 0x7C, 0xCD, 0x13, 0x66, 0x61, 0x0F, 0x82, 0x25, 0xFF, 0xC3, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x42, 0x6F, 0x6F, 0x74, 0x20, 0x66, 0x61, 0x69,
    0x6C, 0x65, 0x64, 0x3A, 0x20, 0x6E, 0x6F, 0x20, 0x6C, 0x6F, 0x61, 0x64, 0x65, 0x72, 0x20, 0x6F,
    0x72, 0x20, 0x64, 0x69, 0x73, 0x6B, 0x20, 0x65, 0x72, 0x72, 0x6F, 0x72, 0x0D, 0x0A, 0x00,
};
static_assert(sizeof(kCode) <= bs::kSignature - bs::kBootCode32);
static_assert(kFat32BootNameOffset + kLoaderNameLength <= sizeof(kCode));

bool nameByte(u8 c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '~' || c == '-' ||
         c == '!' || c == '#';
}

// 11 bytes shaped like a directory entry's name: a name of 1 to 8
// characters and an extension of up to 3, each blank-padded, with at
// least one blank, so that a run of capitals in a message is no name.
bool looksLikeName(const u8* p) noexcept {
  if (!nameByte(p[0]) || (p[0] >= '0' && p[0] <= '9')) return false;
  bool blank = false, anyBlank = false;
  for (u32 i = 1; i < 8; ++i) {
    if (p[i] == ' ') blank = anyBlank = true;
    else if (blank || !nameByte(p[i])) return false;
  }
  blank = false;
  for (u32 i = 8; i < 11; ++i) {
    if (p[i] == ' ') blank = anyBlank = true;
    else if (blank || !nameByte(p[i])) return false;
  }
  return anyBlank;
}

bool lowerCase(u8 c) noexcept { return c >= 'a' && c <= 'z'; }

}  // namespace

std::span<const u8> fat32BootCode() noexcept { return {kCode, sizeof kCode}; }

bool hasBootCode(const u8* sector, u32 codeOffset) noexcept {
  for (u32 i = codeOffset; i < bs::kSignature; ++i)
    if (sector[i] != 0) return true;
  return false;
}

bool findLoaderName(const u8* sector, u32 codeOffset, u8 name[kLoaderNameLength]) noexcept {
  for (u32 i = codeOffset; i + kLoaderNameLength <= bs::kSignature; ++i) {
    const u8* p = sector + i;
    if (!looksLikeName(p)) continue;
    // Not a piece of a sentence of the code's messages. Names may follow
    // one another, as the files a loader names in turn.
    if (i > codeOffset && lowerCase(p[-1])) continue;
    if (i + kLoaderNameLength < bs::kSignature && lowerCase(p[kLoaderNameLength])) continue;
    std::memcpy(name, p, kLoaderNameLength);
    return true;
  }
  return false;
}

void installFat32BootCode(u8* sector, const u8 name[kLoaderNameLength]) noexcept {
  // A short jump over the parameters to the code, and the usual no-op.
  sector[0] = 0xEB;
  sector[1] = static_cast<u8>(bs::kBootCode32 - 2);
  sector[2] = 0x90;
  std::memset(sector + bs::kBootCode32, 0, bs::kSignature - bs::kBootCode32);
  std::memcpy(sector + bs::kBootCode32, kCode, sizeof kCode);
  std::memcpy(sector + bs::kBootCode32 + kFat32BootNameOffset, name, kLoaderNameLength);
  le::put16(sector + bs::kSignature, 0xAA55);
}

}  // namespace Orvane14::fat
