// The USB boot guest: the boot sector of a disk image that a test serves from a USB stick behind the client.
// It reads the disk's second sector through the BIOS and writes the text found there to the first serial
// port, so the test sees that the firmware booted from the stick and read it further. On a read failure it
// writes "KTW-USB-READ-FAILED" instead.
//
// Assembled as 16-bit code loaded at 0x7C00; DL holds the boot drive.

    .code16
    .text
    .globl _start
_start:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $0x7C00, %sp
    sti
    ljmp $0, $main

main:
    mov $0x0201, %ax            // read one sector
    mov $0x0002, %cx            // cylinder 0, sector 2
    xor %dh, %dh                // head 0, the boot drive in DL
    mov $0x7E00, %bx
    int $0x13
    jc failed
    mov $0x7E00, %si
    jmp print
failed:
    mov $fail_text, %si
print:
    lodsb
    test %al, %al
    jz done
    mov $0x3F8, %dx
    out %al, %dx
    jmp print
done:
    hlt
    jmp done

fail_text:
    .asciz "KTW-USB-READ-FAILED\n"

    .org 510
    .byte 0x55, 0xAA
