#pragma once

#include <QString>
#include <QStringView>

#include <array>

namespace rz::resources {

/// The row pictures, by the names the rows ask for. Lookups ignore case.
inline constexpr std::array<const char*, 9> kRowImageNames{
    "knx_grijs", "knx_ani", "knx_kleur", "www_grijs", "www_ani",
    "www_kleur", "logo_brenlo", "logo_fenmar", "button1bg"};

/// The window icon (256 px).
inline constexpr const char* kMainIconName = "mainicon";

/// Qt resource path of a picture: ":/" + the name in lower case.
QString path(QStringView name);

}  // namespace rz::resources
