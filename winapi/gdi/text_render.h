// Text drawn into the pixels behind a DC with pango over cairo: each character takes the first font that has
// it, fontconfig's fallback finding fonts for the characters the named family lacks (Chinese text in a
// Latin face). Used by the dialogs, controls and tooltips of the layer.
#pragma once

#include "winapi/wingdi.h"

#include <string>

namespace winapi_internal {

struct TextFont {
    std::string family = "sans-serif";  // a fontconfig family; Windows face names are mapped
    int pixel_size = 12;
    bool bold = false;
};

// The font a Windows face name and point size become (96 dots per inch).
TextFont text_font_for(const std::u16string& face, int points, bool bold);

enum TextAlign { TEXT_LEFT, TEXT_CENTER, TEXT_RIGHT };

// Draws the text in the rectangle (the DC's coordinates, clipped to it) in the colour, wrapped at its width
// when `wrap`, vertically centred when `vcenter`. FALSE when the DC has no pixels behind it.
BOOL draw_text(HDC dc, const RECT& rect, const std::u16string& text, const TextFont& font, COLORREF color,
               TextAlign align, bool wrap, bool vcenter);
// Width and height of the text laid out in one line (or wrapped at `wrap_width` when it is above 0).
SIZE measure_text(const std::u16string& text, const TextFont& font, int wrap_width = 0);

// Characters of the text that no installed font can draw.
int missing_glyphs(const std::u16string& text, const TextFont& font);

std::string utf8_of(const std::u16string& text);

}  // namespace winapi_internal
