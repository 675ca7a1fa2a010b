# Source of resources/__bootload.mbr.13.com, built with
#   as --32 -o mbr.o bootload.mbr.S && ld -m elf_i386 -Ttext 0 --oformat binary -o __bootload.mbr.13.com mbr.o
#
# Boot code for a master boot record whose code area was empty: moves
# itself out of the way to 0x0600, finds the active partition of the table,
# reads its first sector to 0x7C00 with the BIOS's LBA read and starts it
# with DL = boot drive and SI = its table entry. Without an active partition,
# or when the read fails or the sector has no boot signature, it prints why
# and hands control back to the BIOS (INT 18h: try the next boot device).
        .code16
        .intel_syntax noprefix
        .text
        .globl _start
        .set BASE, 0x0600
_start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7C00
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, 0x7C00
        mov     di, BASE
        mov     cx, 0x100
        rep     movsw
        ljmp    0, BASE + (moved - _start)
moved:
        mov     [BASE + (drive - _start)], dl
        mov     si, BASE + 0x1BE
        mov     cx, 4
find:
        cmp     byte ptr [si], 0x80
        je      found
        add     si, 16
        loop    find
        mov     si, BASE + (noActive - _start)
        jmp     fail
found:
        mov     eax, [si + 8]
        mov     [BASE + (dapLba - _start)], eax
        mov     bp, si
        mov     si, BASE + (dap - _start)
        mov     ah, 0x42
        mov     dl, [BASE + (drive - _start)]
        int     0x13
        jc      readFailed
        cmp     word ptr [0x7DFE], 0xAA55
        jne     noSignature
        mov     si, bp
        mov     dl, [BASE + (drive - _start)]
        ljmp    0, 0x7C00
readFailed:
        mov     si, BASE + (readError - _start)
        jmp     fail
noSignature:
        mov     si, BASE + (noBoot - _start)
fail:
        lodsb
        test    al, al
        jz      giveUp
        mov     ah, 0x0E
        mov     bx, 7
        int     0x10
        jmp     fail
giveUp:
        int     0x18
hang:
        hlt
        jmp     hang
drive:  .byte 0
dap:    .byte 16, 0
        .word 1
        .word 0x7C00, 0
dapLba: .long 0, 0
noActive:  .asciz "No active partition\r\n"
readError: .asciz "Error reading the boot sector\r\n"
noBoot:    .asciz "No boot sector in the active partition\r\n"
