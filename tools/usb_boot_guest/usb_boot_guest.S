// The USB boot guest: the boot sector of a disk image that a test serves from a USB stick behind the client.
// It reads the disk's second sector through the BIOS and writes the text found there to the first serial
// port, so the test sees that the firmware booted from the stick and read it further. On a read failure it
// writes "KTW-USB-READ-FAILED" instead. After the text it goes on reading the same sector for as long as the
// machine runs, writing "." after each read that worked and "F" after each that failed, so a test can take
// the stick away while the guest reads.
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
    mov %dl, drive
    call read_sector
    jc failed
    mov $0x7E00, %si
    call print
again:
    call read_sector
    mov $'.', %al
    jnc 1f
    mov $'F', %al
1:
    mov $0x3F8, %dx
    out %al, %dx
    jmp again

failed:
    mov $fail_text, %si
    call print
done:
    hlt
    jmp done

// The disk's second sector into 0x7E00; the carry flag is set when the read failed.
read_sector:
    mov $0x0201, %ax            // read one sector
    mov $0x0002, %cx            // cylinder 0, sector 2
    xor %dh, %dh                // head 0
    mov drive, %dl              // the boot drive
    mov $0x7E00, %bx
    int $0x13
    ret

// The NUL-terminated text at SI to the first serial port.
print:
    lodsb
    test %al, %al
    jz 2f
    mov $0x3F8, %dx
    out %al, %dx
    jmp print
2:
    ret

drive:
    .byte 0

fail_text:
    .asciz "KTW-USB-READ-FAILED\n"

    .org 510
    .byte 0x55, 0xAA
