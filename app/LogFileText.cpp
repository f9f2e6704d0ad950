/*
 * Builds the message for a log file that cannot be written by picking one fixed sentence and
 * putting the failure detail into it. The language code becomes a row number, or a negative one
 * that selects the separate English sentence. The texts are constants and the result is a fresh
 * string, so calls share no changing state.
 */
#include "app/LogFileText.h"

#include <array>
#include <string_view>
#include <utility>

#include "app/LangText.h"

namespace {

// "%1": the file and the system's reason. In the order of languageSlot.
constexpr std::array<std::pair<std::string_view, std::string_view>, kLanguageSlots> kTexts = {{
    {"pt", "Não é possível escrever o ficheiro de registo: %1. O programa funciona sem ele. "
           "Indique após --log-file um ficheiro em que possa escrever (por exemplo, na pasta "
           "Documentos)."},
    {"fi", "Lokitiedostoon ei voi kirjoittaa: %1. Ohjelma toimii ilman sitä. Anna "
           "--log-file-valitsimen jälkeen tiedosto, johon voit kirjoittaa (esimerkiksi "
           "Tiedostot-kansiossa)."},
    {"no", "Loggfilen kan ikke skrives: %1. Programmet kjører uten den. Oppgi etter "
           "--log-file en fil du kan skrive til (for eksempel i mappen Dokumenter)."},
    {"se", "Loggfilen kan inte skrivas: %1. Programmet körs utan den. Ange efter --log-file "
           "en fil som du kan skriva till (till exempel i mappen Dokument)."},
    {"it", "Impossibile scrivere il file di log: %1. Il programma funziona senza. Indichi "
           "dopo --log-file un file in cui può scrivere (ad esempio nella cartella Documenti)."},
    {"es", "No se puede escribir el archivo de registro: %1. El programa funciona sin él. "
           "Indique tras --log-file un archivo en el que pueda escribir (por ejemplo, en su "
           "carpeta Documentos)."},
    {"fr", "Le fichier journal ne peut pas être écrit : %1. Le programme fonctionne sans lui. "
           "Indiquez après --log-file un fichier que vous pouvez écrire (par exemple dans votre "
           "dossier Documents)."},
    {"de", "Die Protokolldatei kann nicht geschrieben werden: %1. Das Programm läuft ohne sie. "
           "Geben Sie nach --log-file eine Datei an, die Sie schreiben dürfen (etwa in Ihrem "
           "Ordner Dokumente)."},
    {"nl", "Het logbestand kan niet worden geschreven: %1. Het programma werkt zonder. Geef na "
           "--log-file een bestand op waarin u mag schrijven (bijvoorbeeld in uw map "
           "Documenten)."},
}};

// Kept outside the table because English has no slot; it needs its own "%1" or the detail would be
// dropped.
constexpr std::string_view kEnglish =
    "The log file cannot be written: %1. The program runs without it. Name a file you may "
    "write after --log-file (for example in your Documents folder).";

}  // namespace

std::string logFileFailedText(const std::string& applang, const std::string& detail) {
    const int slot = languageSlot(applang);
    // The sign is tested before the cast, since -1 as size_t would index far past the table. The
    // row is taken by position alone: "de" is slot 7, the eighth row, and the code stored beside
    // the text is not compared.
    std::string out(slot < 0 ? kEnglish : kTexts[static_cast<size_t>(slot)].second);
    const size_t at = out.find("%1");
    // Only the first "%1" is replaced, so one inside detail, such as in a file name, stays as it
    // is.
    if (at != std::string::npos) out.replace(at, 2, detail);
    return out;
}
