// Message boxes, open/save dialogs and popup menus: argument checks and
// results here, the showing in the backend.

#include <algorithm>

#include "platform/dialogs.h"
#include "platform/platform_internal.h"
#include "platform/text_convert.h"

namespace {

// Kept per thread and reset by each file dialog, so a value of 0 after FALSE means the user
// cancelled.
thread_local DWORD t_dialogError = 0;

std::u16string wide(LPCWSTR s) { return s ? std::u16string(s, platform::WideLength(s)) : std::u16string(); }

BOOL runFileDialog(OPENFILENAMEW* ofn, bool save) {
    t_dialogError = 0;
    if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) {
        t_dialogError = 0xFFFF;  // CDERR_DIALOGFAILURE
        return FALSE;
    }
    std::optional<std::u16string> chosen = platform::backend().fileDialog(save, *ofn);
    // No path or an empty one counts as a cancel and leaves the error at 0.
    if (!chosen || chosen->empty()) return FALSE;
    std::u16string path = *chosen;
    // A name without an extension gets the default one.
    size_t slash = path.find_last_of(u'/');
    // The dot search starts at the name, so a dot in a folder does not count: "/a.b/report" has
    // nameStart 5 and with default "txt" becomes "/a.b/report.txt".
    size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
    if (ofn->lpstrDefExt && *ofn->lpstrDefExt && path.find(u'.', nameStart) == std::u16string::npos)
        path += u"." + wide(ofn->lpstrDefExt);
    // The extra unit is the terminator. On failure the path is not copied; the first word of the
    // buffer receives the needed size, capped at 0xFFFF.
    if (path.size() + 1 > ofn->nMaxFile) {
        t_dialogError = FNERR_BUFFERTOOSMALL;
        if (ofn->nMaxFile >= 2) *reinterpret_cast<WORD*>(ofn->lpstrFile) = static_cast<WORD>(std::min<size_t>(path.size() + 1, 0xFFFF));
        return FALSE;
    }
    std::copy(path.begin(), path.end(), ofn->lpstrFile);
    ofn->lpstrFile[path.size()] = 0;
    size_t dot = path.find_last_of(u'.');
    ofn->nFileOffset = static_cast<WORD>(nameStart);
    // For "/a.b/report.txt" the name offset is 5 and the extension offset 12. Without a dot in the
    // name it points at the terminator.
    ofn->nFileExtension = static_cast<WORD>(dot != std::u16string::npos && dot >= nameStart ? dot + 1 : path.size());
    if (ofn->lpstrFileTitle && ofn->nMaxFileTitle > 0) {
        std::u16string title = path.substr(nameStart);
        // A long title is cut without an error: a buffer of 8 turns "report.txt" into "report."
        // plus the terminator.
        size_t n = std::min<size_t>(title.size(), ofn->nMaxFileTitle - 1);
        std::copy_n(title.data(), n, ofn->lpstrFileTitle);
        ofn->lpstrFileTitle[n] = 0;
    }
    return TRUE;
}

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    // A stale owner becomes null. Only a null caption turns into "Error"; an empty one stays
    // empty.
    return platform::backend().messageBox(IsWindow(owner) ? owner : nullptr, wide(text),
                                          caption ? wide(caption) : u"Error", type);
}

BOOL MessageBeep(UINT) {
    platform::backend().beep();
    return TRUE;
}

BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) { return runFileDialog(ofn, false); }
BOOL GetSaveFileNameW(OPENFILENAMEW* ofn) { return runFileDialog(ofn, true); }
DWORD CommDlgExtendedError() { return t_dialogError; }

HMENU CreatePopupMenu() { return new PlatformMenu(); }

BOOL AppendMenuW(HMENU menu, UINT flags, UINT_PTR id, LPCWSTR text) {
    if (!menu) return FALSE;
    // Separators get id 0, the value that means nothing was chosen.
    menu->items.push_back(PlatformMenu::Item{(flags & MF_SEPARATOR) ? 0 : id, wide(text), flags});
    return TRUE;
}

BOOL DestroyMenu(HMENU menu) {
    if (!menu) return FALSE;
    // The handle is the menu object itself, so it must not be used after this.
    delete menu;
    return TRUE;
}

int GetMenuItemCount(HMENU menu) { return menu ? static_cast<int>(menu->items.size()) : -1; }

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
    if (!menu || !IsWindow(owner)) return FALSE;
    platform::MenuData data{menu->items};
    UINT_PTR chosen = platform::backend().popupMenu(owner, data, POINT{x, y}, flags);
    // Only an enabled command item can be chosen.
    auto it = std::find_if(data.items.begin(), data.items.end(), [&](const PlatformMenu::Item& i) {
        // A greyed item does not hide a later enabled one with the same id.
        return chosen != 0 && i.id == chosen && !(i.flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR | MF_POPUP));
    });
    if (it == data.items.end()) chosen = 0;
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    // Without TPM_RETURNCMD the result is TRUE even when nothing was chosen. The command is
    // posted, so the owner handles it after this call.
    if (chosen && !(flags & TPM_NONOTIFY)) PostMessageW(owner, WM_COMMAND, MAKEWPARAM(static_cast<int>(chosen), 0), 0);
    return TRUE;
}
