#pragma once

#include <QString>

#include <vector>

// Every key of the settings file with its built-in default, range and
// meaning: the one list the default kiv.conf, the README's reference and
// the checks of both are made from. The defaults are read from where the
// program takes them (CKivSettings::agentDefaults() and the BMC access
// library's vrsrv::Config), so the list cannot drift from the program.
namespace SettingsReference {

// How a key appears in the default file: at its value; a secret, by name
// alone (its line, uncommented, would replace the built-in value); or a key
// whose absence means something no value gives, by name alone too.
enum class Shown { Value, Secret, Unset };

struct Entry {
    QString key;      // "section/name"
    QString fallback; // the built-in value as the file would hold it
    QString range;    // "1 to 86400000", "true or false", or empty
    QString meaning;  // one or two sentences for the operator
    Shown shown = Shown::Value;
};

std::vector<Entry> entries();

// The commented default settings file: every key commented out at its
// built-in value, grouped by section.
QString defaultFile();

} // namespace SettingsReference
