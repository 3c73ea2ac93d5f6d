// The input guest: a boot sector that writes every byte its keyboard controller gives it to the first serial
// port, one line per byte: "k" and two lower-case hex digits for a byte of the keyboard, "m" and two for one of
// the mouse (the controller's status tells which). Tests read there what the guest itself got, in order.
//
// It takes the controller's two interrupts for itself (the firmware's keyboard handler never sees a byte),
// reads every byte as soon as it is there, and sleeps in between: a still guest that reads everything, on a
// still screen (the firmware's text screen without its cursor). At
// start it turns the mouse's reporting on (the mouse's acknowledgement shows as "mfa"), then writes
// "KTW-INPUT-READY". It never sets the keyboard's lights: they stay as the firmware left them, and a lock key
// changes nothing in the guest but the bytes it reads. The controller's translation stays as the firmware set
// it, so the keyboard's bytes are set-1 scan codes.
//
// Assembled as 16-bit code loaded at 0x7C00.

    .set STATUS, 0x64           // the controller's status (read) and command (write) port
    .set DATA, 0x60
    .set OUTPUT_FULL, 0x01      // status: a byte waits at DATA
    .set INPUT_FULL, 0x02       // status: the controller has not taken the last byte written yet
    .set FROM_MOUSE, 0x20       // status: the waiting byte is the mouse's
    .set SERIAL, 0x3F8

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
    ljmp $0, $main

main:
    // No blinking cursor: the screen stays still.
    mov $0x01, %ah
    mov $0x2000, %cx
    int $0x10

    // The keyboard's interrupt (IRQ 1, vector 9) and the mouse's (IRQ 12, vector 0x74) are ours; every other
    // interrupt line is masked, the timer's too, so the guest sleeps until a byte comes.
    movw $keyboard_interrupt, 9 * 4
    movw $0, 9 * 4 + 2
    movw $mouse_interrupt, 0x74 * 4
    movw $0, 0x74 * 4 + 2
    mov $0xF9, %al              // master: IRQ 1 and the cascade (IRQ 2)
    out %al, $0x21
    mov $0xEF, %al              // slave: IRQ 12
    out %al, $0xA1

    // Whatever the firmware left unread goes first.
    call drain

    // The mouse's port on, and both ports' interrupts on in the controller's command byte.
    mov $0xA8, %al
    call command
    mov $0x20, %al              // read the command byte
    call command
1:
    in $STATUS, %al
    test $OUTPUT_FULL, %al
    jz 1b
    in $DATA, %al
    or $0x03, %al               // both ports' interrupts
    and $0xCF, %al              // both ports' clocks on
    mov %al, %bl
    mov $0x60, %al              // write the command byte
    call command
    mov %bl, %al
    call data

    // The mouse reports from now on.
    mov $0xD4, %al              // the next data byte goes to the mouse
    call command
    mov $0xF4, %al
    call data

    mov $ready_text, %si
    call print
idle:
    sti
    hlt
    jmp idle

keyboard_interrupt:
    push %ax
    push %bx
    push %si
    call drain
    mov $0x20, %al              // end of interrupt
    out %al, $0x20
    pop %si
    pop %bx
    pop %ax
    iret

mouse_interrupt:
    push %ax
    push %bx
    push %si
    call drain
    mov $0x20, %al
    out %al, $0xA0
    out %al, $0x20
    pop %si
    pop %bx
    pop %ax
    iret

// Writes every byte waiting at the controller to the serial port, each on its line.
drain:
    in $STATUS, %al
    test $OUTPUT_FULL, %al
    jz 3f
    mov $'k', %bl
    test $FROM_MOUSE, %al
    jz 1f
    mov $'m', %bl
1:
    in $DATA, %al
    mov %al, %bh
    mov %bl, %al
    call put
    mov %bh, %al
    shr $4, %al
    call put_digit
    mov %bh, %al
    call put_digit
    mov $'\n', %al
    call put
    jmp drain
3:
    ret

// The low four bits of AL as a hex digit.
put_digit:
    and $0x0F, %al
    add $'0', %al
    cmp $'9', %al
    jbe put
    add $'a' - '0' - 10, %al
    // falls through
put:
    push %dx
    mov $SERIAL, %dx
    out %al, %dx
    pop %dx
    ret

// AL to the controller's command port, once it has taken the last byte.
command:
    push %ax
1:
    in $STATUS, %al
    test $INPUT_FULL, %al
    jnz 1b
    pop %ax
    out %al, $STATUS
    ret

// AL to the controller's data port, once it has taken the last byte.
data:
    push %ax
1:
    in $STATUS, %al
    test $INPUT_FULL, %al
    jnz 1b
    pop %ax
    out %al, $DATA
    ret

// The NUL-terminated text at SI to the serial port.
print:
    lodsb
    test %al, %al
    jz 2f
    call put
    jmp print
2:
    ret

ready_text:
    .asciz "KTW-INPUT-READY\n"

    .org 510
    .byte 0x55, 0xAA
