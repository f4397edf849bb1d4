// A reader for the part of the INF format that a function driver's package uses: [Version],
// [Manufacturer] and its models sections, the install section's Services section, the service
// install section's ServiceBinary, and %string% substitution from [Strings].
#include <algorithm>
#include <cctype>

#include "io/io.h"

namespace io {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return (char)std::tolower(c); });
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

struct Line {
  std::string key;  // empty for a line without '='
  std::vector<std::string> values;
};

struct Section {
  std::string name;  // lower case
  std::vector<Line> lines;
};

// Splits on commas outside quotes, strips quotes, drops a trailing comment.
std::vector<std::string> SplitValues(std::string_view text) {
  std::vector<std::string> values;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    // Quotes only toggle the state and are not kept, so "a, b" in quotes comes out as the single
    // value a, b. Trimming happens after the quotes are gone, so blanks just inside them go too.
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && c == ';') break;
    if (!quoted && c == ',') {
      values.push_back(Trim(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  // The last value has no comma after it, so it is added here. This also means the result has at
  // least one element: empty text gives one empty string, which is why ParseInf can read values[0]
  // unchecked.
  values.push_back(Trim(current));
  return values;
}

// Section names were lowered when read, so only the wanted name needs lowering here. When a name
// occurs twice, the first section wins. The pointer is good only while the vector is unchanged.
const Section* Find(const std::vector<Section>& sections, std::string_view name) {
  std::string wanted = Lower(name);
  for (const Section& s : sections)
    if (s.name == wanted) return &s;
  return nullptr;
}

// Accepts a null section and answers null, so callers can pass the result of Find straight in and
// test once at the end.
const Line* FindKey(const Section* section, std::string_view key) {
  if (!section) return nullptr;
  std::string wanted = Lower(key);
  for (const Line& l : section->lines)
    if (Lower(l.key) == wanted) return &l;
  return nullptr;
}
}  // namespace

// Works in two passes: the text is first cut into sections and lines, then the sections are
// followed by name from [Version] to the driver's binary. Each return of nullopt sets error first.
std::optional<InfPackage> ParseInf(std::string_view name, std::string_view text, std::string& error) {
  std::vector<Section> sections;
  size_t lineNumber = 0;
  // The bound includes text.size() so that a last line without a newline is still read. At the end
  // of the text pos becomes size + 1, which ends the loop.
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNumber;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) {
        error = "line " + std::to_string(lineNumber) + ": section name without ']'";
        return std::nullopt;
      }
      sections.push_back({Lower(Trim(line.substr(1, close - 1))), {}});
      continue;
    }
    if (sections.empty()) {
      error = "line " + std::to_string(lineNumber) + ": entry outside any section";
      return std::nullopt;
    }
    Line entry;
    size_t eq = std::string::npos;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      // A ';' outside quotes starts a comment, so an '=' behind it must not make this line a key.
      // SplitValues later drops the comment itself.
      if (!quoted && line[i] == ';') break;
      if (!quoted && line[i] == '=') {
        eq = i;
        break;
      }
    }
    if (eq != std::string::npos) {
      entry.key = Trim(line.substr(0, eq));
      entry.values = SplitValues(std::string_view(line).substr(eq + 1));
    } else {
      entry.values = SplitValues(line);
    }
    sections.back().lines.push_back(std::move(entry));
  }

  const Section* strings = Find(sections, "Strings");
  // Replaces each %key% that [Strings] defines. With Name=Acme, "%Name% Bus" has start 0 and stop
  // 5, becomes "Acme Bus", and the search goes on at index 4. Inserted text is therefore not
  // expanded again, and a string that mentions itself cannot loop.
  auto resolve = [&](std::string value) {
    // %key% comes from [Strings]; %12% and other numbers are directory ids and stay as they are.
    for (size_t start = value.find('%'); start != std::string::npos; start = value.find('%', start)) {
      size_t stop = value.find('%', start + 1);
      if (stop == std::string::npos) break;
      std::string key = value.substr(start + 1, stop - start - 1);
      const Line* found = FindKey(strings, key);
      if (found && !found->values.empty()) {
        value.replace(start, stop - start + 1, found->values[0]);
        start += found->values[0].size();
      } else {
        start = stop + 1;
      }
    }
    return value;
  };

  InfPackage package;
  package.name = std::string(name);
  const Section* version = Find(sections, "Version");
  if (!version || !FindKey(version, "Signature")) {
    error = "no [Version] section with a Signature";
    return std::nullopt;
  }
  if (const Line* l = FindKey(version, "Class")) package.className = resolve(l->values[0]);
  if (const Line* l = FindKey(version, "Provider")) package.provider = resolve(l->values[0]);

  const Section* manufacturer = Find(sections, "Manufacturer");
  if (!manufacturer || manufacturer->lines.empty()) {
    error = "no [Manufacturer] entries";
    return std::nullopt;
  }
  std::string installSection;
  for (const Line& maker : manufacturer->lines) {
    // "%Name%=Models,NTamd64" names [Models] and the decorated [Models.NTamd64].
    const std::string& models = maker.values[0];
    // "%Name%=Models,NTamd64" gives the names Models and Models.NTamd64. Either may be absent from
    // the file; only those found are read.
    std::vector<std::string> names = {models};
    for (size_t i = 1; i < maker.values.size(); ++i) names.push_back(models + "." + maker.values[i]);
    for (const std::string& sectionName : names) {
      const Section* section = Find(sections, sectionName);
      if (!section) continue;
      for (const Line& model : section->lines) {
        // A model line reads install section, hardware id, further ids. With fewer than two values
        // it names no hardware and is skipped.
        if (model.values.size() < 2) continue;
        // The first model with an id decides the install section for the whole package, while
        // hardware ids are gathered from every model, without repeats.
        if (installSection.empty()) installSection = model.values[0];
        for (size_t i = 1; i < model.values.size(); ++i)
          if (!model.values[i].empty() &&
              std::find(package.hardwareIds.begin(), package.hardwareIds.end(), model.values[i]) == package.hardwareIds.end())
            package.hardwareIds.push_back(model.values[i]);
      }
    }
  }
  if (package.hardwareIds.empty()) {
    error = "no models with hardware ids";
    return std::nullopt;
  }
  // The .NT form is preferred and the plain one is used only when it is absent. For Echo_Inst that
  // means Echo_Inst.NT.Services, then Echo_Inst.Services.
  const Section* services = Find(sections, installSection + ".NT.Services");
  if (!services) services = Find(sections, installSection + ".Services");
  const Line* addService = FindKey(services, "AddService");
  // AddService holds the service name, flags and the service install section in that order, so the
  // third value is needed to find ServiceBinary.
  if (!addService || addService->values.size() < 3) {
    error = "no AddService entry for install section " + installSection;
    return std::nullopt;
  }
  package.serviceName = resolve(addService->values[0]);
  const Line* binary = FindKey(Find(sections, addService->values[2]), "ServiceBinary");
  if (!binary) {
    error = "no ServiceBinary in " + addService->values[2];
    return std::nullopt;
  }
  std::string path = resolve(binary->values[0]);
  // Only the file name counts: "%12%\Echo.sys" keeps its directory id through resolve, is cut
  // after the backslash and becomes "echo.sys". The lower case matches the keys that
  // PnpManager::linkDriver stores.
  size_t slash = path.find_last_of("\\/");
  package.binaryName = Lower(slash == std::string::npos ? path : path.substr(slash + 1));
  return package;
}

}  // namespace io
