/*
 * Links components to their owners and keeps both sides in step, whichever is destroyed first.
 */
#include "Classes.h"

#include <algorithm>

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner) FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
  FComponentState.insert(TComponentStateFlag::csDestroying);
  while (!FComponents.empty()) {
    TComponent* child = FComponents.back();
    FComponents.pop_back();
    // Cleared so that the child's destructor does not call Remove on its dying owner.
    child->FOwner = nullptr;
    delete child;
  }
  if (FOwner) FOwner->Remove(this);
}

void TComponent::SetDesigning(bool designing) {
  if (designing)
    FComponentState.insert(TComponentStateFlag::csDesigning);
  else
    FComponentState.erase(TComponentStateFlag::csDesigning);
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  // Looks at direct children only; with duplicate names the earliest created wins.
  auto it = std::find_if(FComponents.begin(), FComponents.end(),
                         [&](const TComponent* c) { return c->FName == name; });
  return it == FComponents.end() ? nullptr : *it;
}

void TComponent::Remove(TComponent* child) {
  auto it = std::find(FComponents.begin(), FComponents.end(), child);
  // Erasing keeps the others in creation order, which the destructor's back-to-front loop needs.
  if (it != FComponents.end()) FComponents.erase(it);
}
