#include "app/LangText.h"

#include <array>
#include <string_view>

#include "app/MainForm.h"

namespace {

using Texts = std::array<std::string_view, 8>;

struct LangRow {
    std::string_view code;
    Texts texts;
};

constexpr Texts kEnglish = {
    "Login failed",
    "Tarnway not supported",
    "Device not connected",
    "Refresh list",
    "Username",
    "Password",
    "Connect",
    "Show not supported devices",
};

constexpr Texts kPortuguese = {
    "Falha no login",
    "O Tarnway não é compatível",
    "Dispositivo não ligado",
    "Atualizar lista",
    "Nome de utilizador",
    "Palavra-passe",
    "Ligar",
    "Mostrar dispositivos não suportados",
};

constexpr Texts kFinnish = {
    "Kirjautuminen epäonnistui",
    "Tarnwayia ei tueta",
    "Laitetta ei ole yhdistetty",
    "Päivitä lista",
    "Käyttäjätunnus",
    "Salasana",
    "Kytkeä",
    "Näytä laitteet, joita ei tueta",
};

constexpr Texts kNorwegian = {
    "Innlogging feilet",
    "Tarnway støttes ikke",
    "Enheten er ikke tilkoblet",
    "Oppdater liste",
    "Brukernavn",
    "Passord",
    "Koble",
    "Vis enheter som ikke støttes",
};

constexpr Texts kSwedish = {
    "Inloggningen misslyckades",
    "Tarnway stöds inte",
    "Enheten är inte ansluten",
    "Uppdatera listan",
    "Användarnamn",
    "Lösenord",
    "Ansluta",
    "Visa enheter som inte stöds",
};

constexpr Texts kItalian = {
    "Accesso non riuscito",
    "Tarnway non supportato",
    "Dispositivo non connesso",
    "Aggiorna la lista",
    "Nome utente",
    "Parola d'ordine",
    "Collegare",
    "Mostra dispositivi non supportati",
};

constexpr Texts kSpanish = {
    "error de inicio de sesion",
    "Tarnway no es compatible",
    "Dispositivo no conectado",
    "Actualizar lista",
    "Nombre de usuario",
    "Contraseña",
    "Conectar",
    "Mostrar dispositivos no compatibles",
};

constexpr Texts kFrench = {
    "La connexion a échoué",
    "Tarnway non pris en charge",
    "Appareil non connecté",
    "Rafraîchir la liste",
    "Nom d'utilisateur",
    "Mot de passe",
    "Connecter",
    "Afficher les appareils non pris en charge",
};

constexpr Texts kGerman = {
    "Fehler bei der Anmeldung",
    "Tarnway wird nicht unterstützt",
    "Gerät nicht verbunden",
    "Liste aktualisieren",
    "Nutzername",
    "Passwort",
    "Verbinden",
    "Nicht unterstützte Geräte anzeigen",
};

constexpr Texts kDutch = {
    "Login mislukt",
    "Tarnway niet ondersteund",
    "Apparaat is niet verbonden",
    "Ververs lijst",
    "Gebruikersnaam",
    "Wachtwoord",
    "Verbinden",
    "Niet ondersteunde apparaten tonen",
};

// Swedish answers to "se", not "sv"; Norwegian to both "no" and "nb".
constexpr std::array<LangRow, 10> kRows = {{
    {"pt", kPortuguese},
    {"fi", kFinnish},
    {"no", kNorwegian},
    {"nb", kNorwegian},
    {"se", kSwedish},
    {"it", kItalian},
    {"es", kSpanish},
    {"fr", kFrench},
    {"de", kGerman},
    {"nl", kDutch},
}};

}  // namespace

std::string langText(const std::string& applang, int index) {
    if (index < 1 || index > 8) return {};
    const Texts* texts = &kEnglish;
    for (const LangRow& row : kRows) {
        if (row.code == applang) {
            texts = &row.texts;
            break;
        }
    }
    return std::string((*texts)[static_cast<size_t>(index - 1)]);
}

std::string TMain::getLangText(int index) const {
    return langText(applang, index);
}
