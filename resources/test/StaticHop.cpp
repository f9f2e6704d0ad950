#include "resources/ResourceNames.h"

// Refers to nothing of the resource data on purpose: the data must reach the program anyway.
QString rzResourcesTestHop()
{
    return rz::resources::path(u"KNX_GRIJS");
}
