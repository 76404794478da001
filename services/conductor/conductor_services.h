// What the extension's services ask of the client conductor: whether the
// engine's components are up. The conductor installs its
// ConductorServices when a start begins; until then the calls answer as a
// stopped engine (nothing started).
#pragma once

class ConductorServices {
 public:
  virtual ~ConductorServices() = default;
  // True from a successful start of the components until their final stop.
  virtual bool clientStarted() = 0;
};

class StoppedConductorServices : public ConductorServices {
 public:
  bool clientStarted() override;
};

void setConductorServices(ConductorServices* services);

// The installed conductor's answer, else the stopped one.
bool isClientStarted();
