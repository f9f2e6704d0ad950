#pragma once
// The integer tag of our controls, kept as a dynamic property, and the lookups by tag.
// Lookups scan the direct children in creation order; when a tag occurs more than once
// the last match wins.
#include <QObject>
#include <QVariant>

namespace view {

inline constexpr const char* kTagProperty = "rzTag";

inline void setTag(QObject* o, int tag) {
    o->setProperty(kTagProperty, tag);
}

inline bool hasTag(const QObject* o) {
    return o->property(kTagProperty).isValid();
}

/// The tag, or 0 for an object that has none.
inline int tagOf(const QObject* o) {
    return o->property(kTagProperty).toInt();
}

/// The last direct child of parent that carries tag and is a T; null when none.
template <class T = QObject>
T* findChildByTag(const QObject* parent, int tag) {
    T* found = nullptr;
    if (!parent) return nullptr;
    for (QObject* c : parent->children()) {
        if (!hasTag(c) || tagOf(c) != tag) continue;
        if (T* t = dynamic_cast<T*>(c)) found = t;
    }
    return found;
}

}  // namespace view
