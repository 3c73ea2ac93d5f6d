// The USB read guest: the boot sector of a disk whose next 1 MiB (sectors 1 to 2048) holds a counter, dword
// n of the disk holding n. It reads that mebibyte through the BIOS in 32 KiB requests (extended reads of 64
// sectors), checks every dword, and writes one line per pass to the first serial port:
//   "KTW-USB-READ-OK <cycles>"  the pass read correct data; cycles is the time stamp counter's advance
//                               over the pass, 16 hex digits (QEMU's TCG counts the host's counter)
//   "KTW-USB-READ-BAD"          a dword differed
//   "KTW-USB-READ-FAILED"       a read failed
// and after its passes "KTW-USB-READ-DONE". The first pass pays for the firmware's and the bus's first
// touches; the later ones measure the reads alone. The number of passes is the word at offset 508 of the boot
// sector (PASSES as built), which a test may set in its disk's copy to keep the guest reading for longer; the
// word at 506 is the number of requests in a pass (REQUESTS as built: the whole mebibyte), which a test may
// lower to make each pass read less (its first 32 KiB blocks).
//
// Assembled as 16-bit code loaded at 0x7C00; DL holds the boot drive.

    .set PASSES, 4
    .set REQUESTS, 32           // of 64 sectors: 1 MiB
    .set BUFFER_SEGMENT, 0x1000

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
    mov passes_setting, %ax
    mov %ax, passes_left

pass:
    rdtsc
    mov %eax, start_low
    mov %edx, start_high
    movl $1, dap_lba            // the first data sector
    movl $128, expected         // its first dword: dword 128 of the disk
    mov requests_setting, %ax
    mov %ax, requests_left

request:
    mov $0x42, %ah
    mov drive, %dl
    mov $dap, %si
    int $0x13
    jc failed
    // Every dword of the 32 KiB just read.
    mov expected, %ebx
    push %ds
    mov $BUFFER_SEGMENT, %ax
    mov %ax, %ds
    xor %si, %si
    mov $8192, %cx
check:
    cmp (%si), %ebx
    jne bad
    inc %ebx
    add $4, %si
    loop check
    pop %ds
    mov %ebx, expected
    addl $64, dap_lba
    decw requests_left
    jnz request

    rdtsc
    sub start_low, %eax
    sbb start_high, %edx
    mov %eax, start_low         // the advance, printed high half first
    mov $ok_text, %si
    call print
    mov %edx, %eax
    call print_hex32
    mov start_low, %eax
    call print_hex32
    mov $newline, %si
    call print
    decw passes_left
    jnz pass
    mov $done_text, %si
    call print
    jmp halt

bad:
    pop %ds
    mov $bad_text, %si
    call print
    jmp halt
failed:
    mov $fail_text, %si
    call print
halt:
    hlt
    jmp halt

// Writes the NUL-terminated text at DS:SI to the serial port.
print:
    push %ax
    push %dx
1:
    lodsb
    test %al, %al
    jz 2f
    mov $0x3F8, %dx
    out %al, %dx
    jmp 1b
2:
    pop %dx
    pop %ax
    ret

// Writes EAX as 8 hex digits.
print_hex32:
    push %cx
    push %dx
    push %eax
    mov $8, %cx
1:
    rol $4, %eax
    push %eax
    and $0xF, %al
    add $'0', %al
    cmp $'9', %al
    jbe 2f
    add $('A' - '9' - 1), %al
2:
    mov $0x3F8, %dx
    out %al, %dx
    pop %eax
    loop 1b
    pop %eax
    pop %dx
    pop %cx
    ret

    .balign 4
dap:
    .byte 16, 0
    .word 64                    // sectors per request
    .word 0, BUFFER_SEGMENT     // offset, segment
dap_lba:
    .long 0, 0

start_low:
    .long 0
start_high:
    .long 0
expected:
    .long 0
passes_left:
    .word 0
requests_left:
    .word 0
drive:
    .byte 0

ok_text:
    .asciz "KTW-USB-READ-OK "
newline:
    .asciz "\n"
done_text:
    .asciz "KTW-USB-READ-DONE\n"
bad_text:
    .asciz "KTW-USB-READ-BAD\n"
fail_text:
    .asciz "KTW-USB-READ-FAILED\n"

    .org 506
requests_setting:
    .word REQUESTS
passes_setting:
    .word PASSES
    .byte 0x55, 0xAA
