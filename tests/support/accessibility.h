#pragma once

// Driving widgets the way assistive technology does: through their accessibility interfaces
// (what AT-SPI's doAction and the tree walk reach), not through clicks.
#include <QAccessible>
#include <QString>

namespace corvane::test {

// Runs the named action of `object`'s accessibility interface; false when it offers no such action.
inline bool doAccessibleAction(QObject* object, const QString& action) {
    QAccessibleInterface* node = object ? QAccessible::queryAccessibleInterface(object) : nullptr;
    QAccessibleActionInterface* actions = node ? node->actionInterface() : nullptr;
    if (!actions || !actions->actionNames().contains(action))
        return false;
    actions->doAction(action);
    return true;
}

// "Toggle": what a screen reader does to a check box or a switch.
inline bool toggleAccessibly(QObject* object) {
    return doAccessibleAction(object, QAccessibleActionInterface::toggleAction());
}

// "Press": a button's action (Qt clicks it a moment later).
inline bool pressAccessibly(QObject* object) {
    return doAccessibleAction(object, QAccessibleActionInterface::pressAction());
}

// The first node on screen under `root` (depth first, root included) with this name and role, or
// null.
inline QAccessibleInterface* findAccessible(QAccessibleInterface* root, const QString& name,
                                            QAccessible::Role role, int depth = 0) {
    if (!root || depth > 40 || root->state().invisible)
        return nullptr;
    if (root->role() == role && root->text(QAccessible::Name) == name)
        return root;
    for (int i = 0; i < root->childCount(); ++i)
        if (QAccessibleInterface* found = findAccessible(root->child(i), name, role, depth + 1))
            return found;
    return nullptr;
}

// Every node on screen under `root` with this name and role.
inline QList<QAccessibleInterface*> findAllAccessible(QAccessibleInterface* root, const QString& name,
                                                      QAccessible::Role role, int depth = 0) {
    QList<QAccessibleInterface*> found;
    if (!root || depth > 40)
        return found;
    if (root->state().invisible)
        return found;
    if (root->role() == role && root->text(QAccessible::Name) == name)
        found.append(root);
    for (int i = 0; i < root->childCount(); ++i)
        found += findAllAccessible(root->child(i), name, role, depth + 1);
    return found;
}

} // namespace corvane::test
