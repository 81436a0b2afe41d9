// Objects, components with ownership, and the notify event type.
// A component and what it owns belong to the thread that created them.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "SysUtils.h"

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

// A method taking the Sender; it counts as assigned when it is not empty.
using TNotifyEvent = std::function<void(TObject* Sender)>;

inline bool Assigned(const TNotifyEvent& event) {
  return static_cast<bool>(event);
}

// A property setter refused a value; the message names the property.
class EPropertyError : public Exception {
public:
  using Exception::Exception;
};

enum class TComponentStateFlag { csDesigning, csLoading, csDestroying };
using TComponentState = std::set<TComponentStateFlag>;

// A component is destroyed with its owner; the owner frees what it owns in reverse order
// of creation, so later components (which may use earlier ones) go first.
class TComponent : public TObject {
public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(std::string name) { FName = std::move(name); }

  const TComponentState& ComponentState() const { return FComponentState; }
  bool IsDesigning() const { return FComponentState.contains(TComponentStateFlag::csDesigning); }
  // A form designer marks its components before they are used.
  void SetDesigning(bool designing);

  const std::vector<TComponent*>& Components() const { return FComponents; }
  TComponent* FindComponent(const std::string& name) const;

private:
  void Remove(TComponent* child);

  TComponent* FOwner;
  std::string FName;
  TComponentState FComponentState;
  std::vector<TComponent*> FComponents;
};
