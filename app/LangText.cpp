#include "app/LangText.h"

#include <array>
#include <string_view>

#include "app/MainForm.h"

namespace {

using Texts = std::array<std::string_view, kLangTextCount>;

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
    "port %1 in use",
    "port %1 needs permission",
    "relay unreachable",
    "refused by the service",
    "Port %1 on this computer is in use by another program.",
    "This program is not permitted to open port %1 on this computer.",
    "The relay server cannot be reached.",
    "The service refused the link.",
    "See \"Ports below 1024 on Linux\" in the README.",
    "closed by the service",
    "The service closed the link.",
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
    "porta %1 em uso",
    "porta %1 requer permissão",
    "relay inacessível",
    "recusado pelo serviço",
    "A porta %1 deste computador está a ser usada por outro programa.",
    "Este programa não tem permissão para abrir a porta %1 neste computador.",
    "Não é possível contactar o servidor de relay.",
    "O serviço recusou a ligação.",
    "Consulte \"Ports below 1024 on Linux\" no README.",
    "fechado pelo serviço",
    "O serviço fechou a ligação.",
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
    "portti %1 käytössä",
    "portti %1 vaatii oikeudet",
    "välityspalvelin ei vastaa",
    "palvelu hylkäsi",
    "Toinen ohjelma käyttää tämän tietokoneen porttia %1.",
    "Tällä ohjelmalla ei ole oikeutta avata porttia %1 tässä tietokoneessa.",
    "Välityspalvelimeen ei saada yhteyttä.",
    "Palvelu hylkäsi yhteyden.",
    "Katso README:n kohta \"Ports below 1024 on Linux\".",
    "palvelu sulki",
    "Palvelu sulki yhteyden.",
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
    "port %1 i bruk",
    "port %1 krever tillatelse",
    "relé utilgjengelig",
    "avvist av tjenesten",
    "Port %1 på denne datamaskinen brukes av et annet program.",
    "Dette programmet har ikke tillatelse til å åpne port %1 på denne datamaskinen.",
    "Reléserveren kan ikke nås.",
    "Tjenesten avviste koblingen.",
    "Se \"Ports below 1024 on Linux\" i README.",
    "lukket av tjenesten",
    "Tjenesten lukket koblingen.",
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
    "port %1 används",
    "port %1 kräver behörighet",
    "relä onåbart",
    "avvisad av tjänsten",
    "Port %1 på den här datorn används av ett annat program.",
    "Det här programmet har inte behörighet att öppna port %1 på den här datorn.",
    "Reläservern kan inte nås.",
    "Tjänsten avvisade anslutningen.",
    "Se \"Ports below 1024 on Linux\" i README.",
    "stängd av tjänsten",
    "Tjänsten stängde anslutningen.",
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
    "porta %1 in uso",
    "porta %1 richiede permessi",
    "relay irraggiungibile",
    "rifiutato dal servizio",
    "La porta %1 di questo computer è usata da un altro programma.",
    "Questo programma non ha il permesso di aprire la porta %1 su questo computer.",
    "Il server relay non è raggiungibile.",
    "Il servizio ha rifiutato il collegamento.",
    "Vedi \"Ports below 1024 on Linux\" nel README.",
    "chiuso dal servizio",
    "Il servizio ha chiuso il collegamento.",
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
    "puerto %1 en uso",
    "puerto %1 requiere permiso",
    "relé inaccesible",
    "rechazado por el servicio",
    "El puerto %1 de este equipo está en uso por otro programa.",
    "Este programa no tiene permiso para abrir el puerto %1 en este equipo.",
    "No se puede contactar con el servidor relé.",
    "El servicio rechazó la conexión.",
    "Consulte \"Ports below 1024 on Linux\" en el README.",
    "cerrado por el servicio",
    "El servicio cerró la conexión.",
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
    "port %1 occupé",
    "port %1 : autorisation requise",
    "relais injoignable",
    "refusé par le service",
    "Le port %1 de cet ordinateur est utilisé par un autre programme.",
    "Ce programme n'a pas le droit d'ouvrir le port %1 sur cet ordinateur.",
    "Le serveur relais est injoignable.",
    "Le service a refusé la liaison.",
    "Voir \"Ports below 1024 on Linux\" dans le README.",
    "fermé par le service",
    "Le service a fermé la liaison.",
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
    "Port %1 belegt",
    "Port %1 braucht Berechtigung",
    "Relay nicht erreichbar",
    "vom Dienst abgelehnt",
    "Port %1 dieses Computers wird von einem anderen Programm verwendet.",
    "Dieses Programm darf Port %1 auf diesem Computer nicht öffnen.",
    "Der Relay-Server ist nicht erreichbar.",
    "Der Dienst hat die Verbindung abgelehnt.",
    "Siehe \"Ports below 1024 on Linux\" in der README.",
    "vom Dienst geschlossen",
    "Der Dienst hat die Verbindung geschlossen.",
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
    "poort %1 in gebruik",
    "poort %1 vereist rechten",
    "relay onbereikbaar",
    "geweigerd door de dienst",
    "Poort %1 van deze computer wordt door een ander programma gebruikt.",
    "Dit programma mag poort %1 op deze computer niet openen.",
    "De relayserver is niet bereikbaar.",
    "De dienst heeft de verbinding geweigerd.",
    "Zie \"Ports below 1024 on Linux\" in de README.",
    "gesloten door de dienst",
    "De dienst heeft de verbinding gesloten.",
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
    if (index < 1 || index > kLangTextCount) return {};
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
