/*
 * Builds Qt resource paths from picture names.
 */
#include "resources/ResourceNames.h"

namespace rz::resources {

QString path(QStringView name)
{
    // Resource lookup is case-sensitive; "KNX_ANI" becomes ":/knx_ani".
    return QStringLiteral(":/") + name.toString().toLower();
}

}  // namespace rz::resources
