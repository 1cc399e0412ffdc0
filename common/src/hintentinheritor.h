#pragma once

#include "hintent.h"

// The base of every record class. A class's default constructor names
// the class, declares its members with their defaults and, for a
// persistent class, ends with enablePersistence().
class CHIntentInheritor : public CHIntent
{
public:
    CHIntentInheritor() = default;
    CHIntentInheritor(const CHIntentInheritor &other) = default;
    CHIntentInheritor &operator=(const CHIntentInheritor &other) = default;
    ~CHIntentInheritor() override = default;

    CHIntent *clone() const override = 0;
    CHIntent *newInstance() const override = 0;

    // Adds the bookkeeping members at their defaults and marks the record
    // persistable.
    void enablePersistence();
};

// Registers a default instance of T under a class name. Use it through a
// function-local static (or a namespace-scope object in the class's own
// source): the registry itself needs no initialisation order.
template <class T> class CHIntentRegistrar
{
public:
    explicit CHIntentRegistrar(const QString &className) : m_prototype(new T())
    {
        CHIntent::registerClass(className, m_prototype);
    }

private:
    HSharedPtr m_prototype;
};
