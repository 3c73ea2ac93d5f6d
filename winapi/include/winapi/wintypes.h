// Base types, handle values, error codes and macros of the Windows API, as this program uses them.
// Sizes follow the Windows definitions on a 64-bit build: LONG and DWORD are 32-bit, handles and
// *_PTR types are pointer-sized, WCHAR is a UTF-16 unit.
#pragma once

#include <cstddef>
#include <cstdint>

// These are also the sized types of the platform's basetsd.h: libraries that otherwise declare INT32 their
// own way (libjpeg) test this name.
#ifndef _BASETSD_H_
#define _BASETSD_H_
#endif

#define WINAPI
#define CALLBACK
#define APIENTRY
// Only CONST keeps a meaning; the calling-convention and annotation macros around it expand to
// nothing, so declarations written in the Windows style compile unchanged.
#define CONST const
#define FAR
#define NEAR
#define IN
#define OUT
#define OPTIONAL

// BOOL is a 4-byte int while BOOLEAN is one byte, so the two cannot be swapped in structures or
// through pointers.
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char BOOLEAN;
typedef unsigned char UCHAR;
typedef char CHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef unsigned short WORD;
typedef int INT;
typedef unsigned int UINT;
// The 32-bit types are fixed-width on purpose: long is 64-bit on LP64 platforms, so LONG and DWORD
// could not be plain long and ulong here.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef float FLOAT;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef ptrdiff_t SSIZE_T;
// WCHAR is char16_t, so u"..." literals give LPCWSTR directly, whereas wchar_t's width differs
// between platforms.
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef char* LPSTR;
typedef char* PSTR;
typedef const char* LPCSTR;
typedef const char* PCSTR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef BYTE* PBYTE;
typedef BOOL* LPBOOL;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef LONG* LPLONG;
typedef WORD* LPWORD;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
// HRESULT is signed, which is what lets SUCCEEDED and FAILED test only the sign bit.
typedef int32_t HRESULT;
typedef LONG LSTATUS;
typedef LONG NTSTATUS;
typedef DWORD COLORREF;
typedef WORD ATOM;

// HANDLE is an untyped void*, so any pointer converts to it without a cast, unlike the
// DECLARE_HANDLE types below.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;

// Each use makes its own struct type, so HWND, HDC and the others are distinct pointer types and
// passing one where another is expected fails to compile.
#define DECLARE_HANDLE(name) \
    struct name##__ {        \
        int unused;          \
    };                       \
    typedef struct name##__* name

DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HKEY);
DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HMENU);
DECLARE_HANDLE(HICON);
DECLARE_HANDLE(HHOOK);
DECLARE_HANDLE(HMONITOR);
DECLARE_HANDLE(HDESK);
// HMODULE and HINSTANCE are the same type and interchangeable.
typedef HINSTANCE HMODULE;
typedef HICON HCURSOR;
// All GDI object handles alias void*, so the compiler does not tell an HBITMAP from an HBRUSH.
typedef void* HGDIOBJ;
typedef HGDIOBJ HBITMAP;
typedef HGDIOBJ HBRUSH;
typedef HGDIOBJ HPEN;
typedef HGDIOBJ HRGN;
typedef HGDIOBJ HFONT;
typedef HGDIOBJ HPALETTE;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef HKEY* PHKEY;

// FARPROC takes no parameters; a looked-up function must be cast to its real signature before it
// is called.
typedef LONG_PTR(WINAPI* FARPROC)();

#ifndef FALSE
// Guarded so that a header that defined FALSE or TRUE first keeps its definition.
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

// A buffer of MAX_PATH units holds 259 characters plus the terminator.
#define MAX_PATH 260
// All 32 bits set, the largest DWORD, used as a timeout meaning no limit.
#define INFINITE 0xFFFFFFFFu

// The pointer value with all bits set, not NULL, so a NULL test does not catch it.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// Width is right - left and height is bottom - top.
typedef struct _RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;

// 16-bit coordinates, the size each one has when packed into an LPARAM.
typedef struct tagPOINTS {
    SHORT x;
    SHORT y;
} POINTS;

// On a little-endian build the halves overlay QuadPart: QuadPart -1 reads as LowPart 0xFFFFFFFF
// with HighPart -1, because LowPart is unsigned and HighPart signed.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// 4 + 2 + 2 + 8 bytes, 16 in all with no padding.
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID, CLSID, IID;
typedef GUID* LPGUID;
typedef CLSID* LPCLSID;
typedef const GUID& REFGUID;
typedef const CLSID& REFCLSID;
typedef const IID& REFIID;

// The value is widened to DWORD_PTR first, so pointers and negative numbers are accepted;
// LOWORD(0x12345678) is 0x5678 and HIWORD is 0x1234, and bits above 31 are dropped.
#define LOWORD(x) ((WORD)(((DWORD_PTR)(x)) & 0xFFFF))
#define HIWORD(x) ((WORD)((((DWORD_PTR)(x)) >> 16) & 0xFFFF))
#define LOBYTE(x) ((BYTE)(((DWORD_PTR)(x)) & 0xFF))
#define HIBYTE(x) ((BYTE)((((DWORD_PTR)(x)) >> 8) & 0xFF))
// MAKEWORD(0x34, 0x12) gives 0x1234; MAKELONG builds the same layout at 16 bits per half.
#define MAKEWORD(lo, hi) ((WORD)(((BYTE)((lo)&0xFF)) | ((WORD)((BYTE)((hi)&0xFF))) << 8))
#define MAKELONG(lo, hi) ((LONG)(((WORD)((lo)&0xFFFF)) | ((DWORD)((WORD)((hi)&0xFFFF))) << 16))
// Going through DWORD zero-extends: MAKELONG(0, 0xFFFF) is the LONG -65536, yet the LPARAM is
// 0x00000000FFFF0000 rather than a sign-extended value.
#define MAKELPARAM(lo, hi) ((LPARAM)(DWORD)MAKELONG(lo, hi))
#define MAKEWPARAM(lo, hi) ((WPARAM)(DWORD)MAKELONG(lo, hi))
#define MAKELRESULT(lo, hi) ((LRESULT)(DWORD)MAKELONG(lo, hi))
// The cast through short restores negative coordinates: a low word of 0xFFFE gives -2, not 65534.
#define GET_X_LPARAM(lp) ((int)(short)LOWORD(lp))
#define GET_Y_LPARAM(lp) ((int)(short)HIWORD(lp))
// An integer resource id travels as a pointer whose bits above 15 are zero, which is exactly what
// IS_INTRESOURCE tests.
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(p) ((((ULONG_PTR)(p)) >> 16) == 0)
// Red sits in the low byte and blue in bits 16 to 23: RGB(1, 2, 3) is 0x030201.
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) (LOBYTE(rgb))
#define GetGValue(rgb) (LOBYTE(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) (LOBYTE((rgb) >> 16))

// HRESULT values and tests.
#define S_OK ((HRESULT)0)
// S_FALSE is not negative, so SUCCEEDED holds for it; only a comparison with S_OK tells the two
// apart.
#define S_FALSE ((HRESULT)1)
// These codes have the top bit set, so as int32_t they are negative and FAILED holds.
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_HANDLE ((HRESULT)0x80070006)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Zero and negative values pass through unchanged; a positive code keeps its low 16 bits under
// 0x80070000, so ERROR_ACCESS_DENIED (5) becomes 0x80070005. The argument is evaluated twice.
#define HRESULT_FROM_WIN32(e) \
    ((HRESULT)(e) <= 0 ? ((HRESULT)(e)) : ((HRESULT)(((e)&0x0000FFFF) | 0x80070000)))

// System error codes (GetLastError, registry results).
#define ERROR_SUCCESS 0L
// Equal to ERROR_SUCCESS; both mean success.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_NOT_READY 21L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_NO_DATA 232L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_INVALID_THREAD_ID 1444L
#define ERROR_TIMEOUT 1460L
#define ERROR_OLD_WIN_VERSION 1150L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_PIPE_CONNECTED 535L
#define ERROR_PIPE_LISTENING 536L
#define ERROR_PIPE_BUSY 231L
#define ERROR_NOT_FOUND 1168L
#define ERROR_NOT_ENOUGH_QUOTA 1816L

// Thread-local last error (kernel area).
extern "C++" {
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD code);
}

// Kernel handles (kernel area). Every kernel object lives until its last handle is closed.
#define DUPLICATE_CLOSE_SOURCE 0x00000001
// Separate bits, so both can be combined in the options argument.
#define DUPLICATE_SAME_ACCESS 0x00000002

BOOL WINAPI CloseHandle(HANDLE object);
BOOL WINAPI DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                            LPHANDLE targetHandle, DWORD desiredAccess, BOOL inheritHandle, DWORD options);
