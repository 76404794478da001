#include "app/ui/prompts/setting_model.h"

namespace krv::app {

KRVSettingModel KRVSettingModel::labelSettingWithLabel(const std::string& label) {
  KRVSettingModel m;
  m.settingType = kCaption;
  m.label = label;
  return m;
}

KRVSettingModel KRVSettingModel::stringSettingWithLabel(const std::string& label,
                                                        const std::optional<std::string>& value) {
  KRVSettingModel m;
  m.settingType = kText;
  m.label = label;
  m.stringValue = value;
  return m;
}

KRVSettingModel KRVSettingModel::passwordSettingWithName(const std::string& name, const std::string& label) {
  KRVSettingModel m;
  m.settingType = kText;
  m.label = label;
  m.name = name;
  m.secure = true;
  m.required = true;
  return m;
}

KRVSettingModel KRVSettingModel::boolSettingWithLabel(const std::string& label, bool value) {
  KRVSettingModel m;
  m.settingType = kCheckBox;
  m.label = label;
  m.boolValue = value;
  m.selectable = false;
  return m;
}

std::string KRVSettingModel::description() const {
  const std::string l = label.value_or("(null)");
  switch (settingType) {
    case kCaption:
      return l;
    case kText:
      return l + ": " + (secure ? std::string("***") : stringValue.value_or("(null)"));
    case kCheckBox:
      return l + ": " + (boolValue ? "1" : "0");
    default:
      return "Unhandled settingType";
  }
}

}  // namespace krv::app
