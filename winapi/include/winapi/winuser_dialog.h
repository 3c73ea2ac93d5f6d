// Dialogs from templates, the standard static and button controls, string resources and tooltips.
//
// The program's resources: Windows finds dialog templates and the string table in the module's image; here
// the program hands them to the layer once at start (KtwAddDialogTemplate, KtwAddString) and the usual calls
// find them by id. Templates have the DLGTEMPLATE form (DS_SETFONT with the face and point size; items with
// the predefined class atoms 0x0080 button and 0x0082 static). Controls are child windows without X windows
// of their own: the dialog draws them into its window. Text is drawn with pango; fontconfig's fallback finds
// a face for the characters the dialog font lacks (Chinese text under "MS Shell Dlg").
#pragma once

#include "winapi/winuser.h"
#include "winapi/winuser_message_box.h"

#pragma pack(push, 2)
typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    WORD cdit;
    short x;
    short y;
    short cx;
    short cy;
} DLGTEMPLATE, *LPDLGTEMPLATEW;
typedef const DLGTEMPLATE* LPCDLGTEMPLATEW;

typedef struct {
    DWORD style;
    DWORD dwExtendedStyle;
    short x;
    short y;
    short cx;
    short cy;
    WORD id;
} DLGITEMTEMPLATE;
#pragma pack(pop)

#define ERROR_CONTROL_ID_NOT_FOUND 1421L
#define ERROR_RESOURCE_NOT_FOUND 1814L

typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_CENTER 0x0800L
#define DS_SHELLFONT (DS_SETFONT | 0x0008L)

#define WM_CTLCOLORBTN 0x0135
#define WM_CTLCOLORDLG 0x0136
#define WM_CTLCOLORSTATIC 0x0138
#define WM_NEXTDLGCTL 0x0028
#define WM_GETDLGCODE 0x0087

#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DC_HASDEFID 0x534B

// Dialog window extra data.
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16

// Static control styles and messages.
#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_BLACKRECT 0x00000004L
#define SS_GRAYRECT 0x00000005L
#define SS_WHITERECT 0x00000006L
#define SS_BLACKFRAME 0x00000007L
#define SS_SIMPLE 0x0000000BL
#define SS_LEFTNOWORDWRAP 0x0000000CL
#define SS_BITMAP 0x0000000EL
#define SS_TYPEMASK 0x0000001FL
#define SS_NOPREFIX 0x00000080L
#define SS_NOTIFY 0x00000100L
#define SS_CENTERIMAGE 0x00000200L
#define STM_SETICON 0x0170
#define STM_GETICON 0x0171
#define STM_SETIMAGE 0x0172
#define STM_GETIMAGE 0x0173

// Button styles, messages and notifications.
#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_TYPEMASK 0x0000000FL
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK 0x00F5
#define BST_PUSHED 0x0004
#define BST_FOCUS 0x0008
#define BN_CLICKED 0

// Tooltips.
#define TOOLTIPS_CLASSW u"tooltips_class32"
#define TTS_ALWAYSTIP 0x01
#define TTS_NOPREFIX 0x02
#define TTF_IDISHWND 0x0001
#define TTF_SUBCLASS 0x0010
#define TTM_ACTIVATE (WM_USER + 1)
#define TTM_NEWTOOLRECTW (WM_USER + 52)
#define TTM_ADDTOOLW (WM_USER + 50)
#define TTM_DELTOOLW (WM_USER + 51)
#define TTM_GETTOOLCOUNT (WM_USER + 13)
#define TTM_POP (WM_USER + 28)

typedef struct tagTOOLINFOW {
    UINT cbSize;
    UINT uFlags;
    HWND hwnd;
    UINT_PTR uId;
    RECT rect;
    HINSTANCE hinst;
    LPWSTR lpszText;
    LPARAM lParam;
    void* lpReserved;
} TOOLINFOW, *LPTOOLINFOW;

// The program's resources (once, at start; a later call with the same id replaces the entry). The template is
// copied; FALSE when it is malformed.
BOOL WINAPI KtwAddDialogTemplate(WORD id, const void* dialogTemplate, DWORD size);
BOOL WINAPI KtwAddString(UINT id, LPCWSTR text);

// String `id` into the buffer (cut to size - 1 units and terminated); the length copied, 0 when there is no
// such string. size 0 stores a read-only pointer to the string in *buffer and returns its length.
int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);

// Modeless dialogs: the window is made from the template (positions and sizes in dialog units of the
// template's font), its controls are created, WM_INITDIALOG goes to the procedure with `init`, and the dialog
// is shown when the template has WS_VISIBLE. The procedure answers TRUE for a message it handled (for the
// WM_CTLCOLOR messages: the brush); everything else gets the dialog's default handling: drawing the controls,
// clicks on buttons (WM_COMMAND with BN_CLICKED), Enter for the default button, Escape for IDCANCEL, Tab
// between the WS_TABSTOP controls, WM_CLOSE as IDCANCEL.
HWND WINAPI CreateDialogIndirectParamW(HINSTANCE instance, LPCDLGTEMPLATEW dialogTemplate, HWND owner,
                                       DLGPROC proc, LPARAM init);
// The template registered under the id (MAKEINTRESOURCEW).
HWND WINAPI CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM init);
// Ends a dialog: keeps the result and hides it (a modeless dialog's owner then destroys it).
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result);
HWND WINAPI GetDlgItem(HWND dialog, int id);
int WINAPI GetDlgCtrlID(HWND control);
BOOL WINAPI SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT WINAPI GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int size);
LRESULT WINAPI SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
// Dialog units of the dialog's font to pixels.
BOOL WINAPI MapDialogRect(HWND dialog, LPRECT rect);
// Keyboard messages of the dialog (Tab, Enter, Escape, Space on the focused button) are handled and TRUE
// returned; anything else is left to the caller.
BOOL WINAPI IsDialogMessageW(HWND dialog, LPMSG msg);
// The dialog control with the keyboard focus (GetFocus reports top-level windows).
HWND WINAPI KtwGetDialogFocus(HWND dialog);

// Stock colours.
#define COLOR_WINDOW 5
#define COLOR_WINDOWTEXT 8
#define COLOR_BTNFACE 15
#define COLOR_BTNTEXT 18
#define COLOR_INFOTEXT 23
#define COLOR_INFOBK 24
DWORD WINAPI GetSysColor(int index);
