/*
 * Looks up a short text by language and by RowWord. Each language has one constexpr table whose
 * entries stand in the enum's order, and a second table of pointers turns the slot number from
 * languageSlot into one of them. English has no slot and serves as the fallback. Texts come back
 * with %1 and %2 still in place, so filling them in is left to the caller.
 */
#include "app/RowWords.h"

#include <array>
#include <string_view>

#include "app/LangText.h"

namespace {

using Words = std::array<std::string_view, static_cast<size_t>(RowWord::Count)>;

// Position alone ties a text to its RowWord, so a new enumerator needs its text at the same place
// in all ten tables. The compiler rejects a surplus entry, but one too few just leaves the last
// text empty.
constexpr Words kEnglish = {
    "KNX link, %1",
    "Web page link, %1",
    "open on %1",
    "closed",
    "opening",
    "failed: %1",
    "Relay round trip: not measured yet.",
    "Port %1 on this computer is in use by %2.",
    "%1 (process %2)",
};

constexpr Words kPortuguese = {
    "Ligação KNX, %1",
    "Ligação à página web, %1",
    "aberta em %1",
    "fechada",
    "a abrir",
    "falhou: %1",
    "Ida e volta ao relay: ainda não medida.",
    "A porta %1 deste computador está a ser usada por %2.",
    "%1 (processo %2)",
};

constexpr Words kFinnish = {
    "KNX-linkki, %1",
    "Verkkosivulinkki, %1",
    "auki osoitteessa %1",
    "suljettu",
    "avataan",
    "epäonnistui: %1",
    "Välityspalvelimen kiertoaika: ei vielä mitattu.",
    "Tämän tietokoneen porttia %1 käyttää %2.",
    "%1 (prosessi %2)",
};

constexpr Words kNorwegian = {
    "KNX-kobling, %1",
    "Nettsidekobling, %1",
    "åpen på %1",
    "lukket",
    "åpner",
    "mislyktes: %1",
    "Tur-retur til reléet: ikke målt ennå.",
    "Port %1 på denne datamaskinen brukes av %2.",
    "%1 (prosess %2)",
};

constexpr Words kSwedish = {
    "KNX-länk, %1",
    "Webbsidelänk, %1",
    "öppen på %1",
    "stängd",
    "öppnas",
    "misslyckades: %1",
    "Tur och retur till reläet: inte mätt ännu.",
    "Port %1 på den här datorn används av %2.",
    "%1 (process %2)",
};

constexpr Words kItalian = {
    "Collegamento KNX, %1",
    "Collegamento pagina web, %1",
    "aperto su %1",
    "chiuso",
    "in apertura",
    "non riuscito: %1",
    "Andata e ritorno al relay: non ancora misurato.",
    "La porta %1 di questo computer è usata da %2.",
    "%1 (processo %2)",
};

constexpr Words kSpanish = {
    "Enlace KNX, %1",
    "Enlace de página web, %1",
    "abierto en %1",
    "cerrado",
    "abriendo",
    "fallido: %1",
    "Ida y vuelta al relay: aún sin medir.",
    "El puerto %1 de este equipo lo usa %2.",
    "%1 (proceso %2)",
};

// The straight apostrophe keeps this text within Latin-1, as the header promises; the typographic
// one lies outside it.
constexpr Words kFrench = {
    "Liaison KNX, %1",
    "Liaison page web, %1",
    "ouverte sur %1",
    "fermée",
    "ouverture en cours",
    "échec : %1",
    "Aller-retour jusqu'au relais : pas encore mesuré.",
    "Le port %1 de cet ordinateur est utilisé par %2.",
    "%1 (processus %2)",
};

constexpr Words kGerman = {
    "KNX-Verbindung, %1",
    "Webseiten-Verbindung, %1",
    "offen auf %1",
    "geschlossen",
    "wird geöffnet",
    "fehlgeschlagen: %1",
    "Umlaufzeit zum Relay: noch nicht gemessen.",
    "Port %1 dieses Computers wird von %2 verwendet.",
    "%1 (Prozess %2)",
};

constexpr Words kDutch = {
    "KNX-koppeling, %1",
    "Webpaginakoppeling, %1",
    "open op %1",
    "gesloten",
    "wordt geopend",
    "mislukt: %1",
    "Rondreistijd naar de relay: nog niet gemeten.",
    "Poort %1 van deze computer wordt gebruikt door %2.",
    "%1 (proces %2)",
};

// In the order of languageSlot.
constexpr std::array<const Words*, kLanguageSlots> kByLanguage = {
    &kPortuguese, &kFinnish, &kNorwegian, &kSwedish, &kItalian,
    &kSpanish,    &kFrench,  &kGerman,    &kDutch,
};

}  // namespace

std::string rowWord(const std::string& applang, RowWord which) {
    const auto index = static_cast<size_t>(which);
    // The cast to size_t makes a negative value huge, so this one test catches both ends; Count
    // itself (9) also gives an empty string.
    if (index >= kEnglish.size()) return {};
    const int slot = languageSlot(applang);
    // The sign is tested before the cast, since -1 as an index would run far past the table. Slot
    // 7 with StateClosed (index 3) gives "geschlossen".
    const Words& words = slot < 0 ? kEnglish : *kByLanguage[static_cast<size_t>(slot)];
    return std::string(words[index]);
}
