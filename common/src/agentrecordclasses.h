#pragma once

// Registers the agent's ten registered record classes in the class
// registry, in the start-up order; later calls do nothing. The agent's
// executable calls it during static initialisation.
void registerAgentRecordClasses();
