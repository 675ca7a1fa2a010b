// The usage texts of the command line, one per language, with one layout:
// descriptions from column 21, parameter words as the program reads them.
#include "app/commandline.h"

#include <string>
#include <string_view>

namespace Orvane14 {

namespace {

// Written here in UTF-8; the console takes Latin-1.
std::string latin1FromUtf8(std::string_view s) {
  // Each pass of the loop below takes one whole UTF-8 character and appends exactly one byte,
  // whether that is the character itself or '?'. This keeps the layout: a text lined up by
  // characters in the table is still lined up once each character is one byte wide.
  std::string out;
  // The input size is an upper bound, since a pass consumes at least one byte and appends one. The
  // single reservation therefore covers the whole result, and no push_back below has to
  // reallocate.
  out.reserve(s.size());
  // At the top of each pass i stands on the first byte of a character. The branches for longer
  // characters move i on to their last byte, so that this ++i lands on the next first byte. A new
  // branch must keep to that, or continuation bytes would be read as characters of their own.
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast to unsigned matters because char may be signed: 0xC3 would then be negative, pass
    // the test for less than 0x80 and be copied through as if it were ASCII. Taking the byte into
    // c also lets the two-byte branch advance i without losing the lead byte.
    u8 c = static_cast<u8>(s[i]);
    // Bytes below 0x80 mean the same in ASCII, UTF-8 and Latin-1, so they are copied unchanged.
    // That includes the line feeds and the runs of spaces that make up the layout.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      // The lead byte 110xxxxx gives the upper five bits and the next byte its lower six. For "ü",
      // bytes C3 BC: C3 & 1F = 03, shifted by six is C0, and BC & 3F = 3C, which together make FC.
      // The ++i consumes the second byte; the condition above has made sure that there is one, but
      // not that it has the form 10xxxxxx, so the text must be well-formed UTF-8.
      u32 cp = ((c & 0x1Fu) << 6) | (static_cast<u8>(s[++i]) & 0x3Fu);
      // Latin-1 codes equal the first 256 code points, so a value below 0x100 already is the
      // output byte. Two-byte sequences reach up to U+07FF, hence the test: "ł", bytes C5 82,
      // gives 0x142 and becomes '?'.
      out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
    } else {
      // Longer sequences lie outside Latin-1.
      while (i + 1 < s.size() && (static_cast<u8>(s[i + 1]) & 0xC0) == 0x80) ++i;
      // One '?' stands for the whole sequence, because the loop above has skipped its continuation
      // bytes: "€", bytes E2 82 AC, leaves i on AC and adds a single character. A two-byte lead at
      // the very end of the text also comes here, as it has no second byte to read.
      out.push_back('?');
    }
  }
  // For well-formed input the length is now the number of characters, not of bytes: "Prüflauf"
  // goes in as nine bytes and comes out as eight. Empty input gives an empty string.
  return out;
}

// English must stay the first row, because usageText falls back to index 0. A new language needs
// only a row of its own, with characters up to U+00FF; the Polish text is spelled without its
// special letters, since "ł" or "ą" would print as '?'. The literals are raw, so every space and
// line break in them is output, and the sequence of a closing parenthesis and a double quote would
// end the text early. The compiler has to keep them as UTF-8 for the conversion to work.
const struct {
  // The key that usageText searches for. Codes should be unique: the first matching row wins, so a
  // second row with the same code would not be reached.
  const char* code;
  // Converted to a string_view by its terminating zero, so it must be neither null nor hold a zero
  // byte inside. The left column has room for 20 characters and one space: "srcdir:<Verzeichnis>"
  // and "compression:[on|OFF]" fill it exactly, and a longer placeholder would push its
  // description out of line.
  const char* text;
} kUsage[] = {
    {"en", R"(vortaly-cl [-parameter:option]

Mandatory parameters:
---------------------
mode:[d2d|d2i|i2d|p2p]p2i|i2p]
   mode:d2d          entire drive to drive
                     requires -srcdrv:, -dstdrv:
   mode:d2i          create image of entire drive
                     requires -srcdrv:, -dstvol:, -dstimg:
   mode:i2d          restore image to entire drive
                     requires -srcvol:, -srcimg:, -dstdrv:
   mode:p2p          volume to volume
                     requires -srcvol:, -dstvol:
   mode:p2i          create image of volume
                     requires -srcvol:, -dstvol:, -dstimg:
   mode:i2p          restore image to volume
                     requires -srcvol:, -srcimg:, -dstvol:

srcdrv:<number>      select Windows physical drive as source
srcvol:<letter>      select Windows volume (A-Z) as source
srcimg:<filename>    select source image by filename (requires -srcvol:)
srcdir:<directory>   select directory for image as source

dstdrv:<number>      select Windows physical drive as target
dstvol:<letter>      select Windows volume (A-Z) as target
dstimg:<filename>    select target image by filename (requires -dstvol:)
dstdir:<directory>   select directory for image as target

Optional parameters (capitals indicate default value): 
-------------------------------------------------------
verify:[on|OFF]      perform an verification run
smart:[ON|off]       create a logical copy
freespace:[on|OFF]   copy unpartitioned space
swapfiles:[on|OFF]   include/exclude pagefile.sys & hiberfil.sys
timestamp:[ON|off]   automatically append timestamp to the file name
compression:[on|OFF] create a compressed image
raw:[on|OFF]         create an image in RAW format
defrag:[on|OFF]      defrag filesystem data while copying
resizeinfo:[ON|off]  store resize information in the image
help                 show this help screen
)"},
    {"de", R"(vortaly-cl [-Parameter:Option]

Pflichtparameter:
-----------------
mode:[d2d|d2i|i2d|p2p]p2i|i2p]
   mode:d2d          ganzes Laufwerk auf Laufwerk
                     erfordert -srcdrv:, -dstdrv:
   mode:d2i          Image des ganzen Laufwerks erstellen
                     erfordert -srcdrv:, -dstvol:, -dstimg:
   mode:i2d          Image auf ganzes Laufwerk zurückschreiben
                     erfordert -srcvol:, -srcimg:, -dstdrv:
   mode:p2p          Volume auf Volume
                     erfordert -srcvol:, -dstvol:
   mode:p2i          Image eines Volumes erstellen
                     erfordert -srcvol:, -dstvol:, -dstimg:
   mode:i2p          Image auf Volume zurückschreiben
                     erfordert -srcvol:, -srcimg:, -dstvol:

srcdrv:<Nummer>      physisches Windows-Laufwerk als Quelle wählen
srcvol:<Buchstabe>   Windows-Volume (A-Z) als Quelle wählen
srcimg:<Dateiname>   Quell-Image nach Dateiname wählen (erfordert -srcvol:)
srcdir:<Verzeichnis> Verzeichnis des Images als Quelle wählen

dstdrv:<Nummer>      physisches Windows-Laufwerk als Ziel wählen
dstvol:<Buchstabe>   Windows-Volume (A-Z) als Ziel wählen
dstimg:<Dateiname>   Ziel-Image nach Dateiname wählen (erfordert -dstvol:)
dstdir:<Verzeichnis> Verzeichnis des Images als Ziel wählen

Optionale Parameter (Großbuchstaben zeigen den Standardwert): 
--------------------------------------------------------------
verify:[on|OFF]      Prüflauf durchführen
smart:[ON|off]       logische Kopie erstellen
freespace:[on|OFF]   nicht partitionierten Bereich kopieren
swapfiles:[on|OFF]   pagefile.sys & hiberfil.sys einschließen/ausschließen
timestamp:[ON|off]   Zeitstempel automatisch an den Dateinamen anhängen
compression:[on|OFF] komprimiertes Image erstellen
raw:[on|OFF]         Image im RAW-Format erstellen
defrag:[on|OFF]      Dateisystemdaten beim Kopieren defragmentieren
resizeinfo:[ON|off]  Informationen zur Größenänderung im Image speichern
help                 diese Hilfe anzeigen
)"},
    {"it", R"(vortaly-cl [-parametro:opzione]

Parametri obbligatori:
----------------------
mode:[d2d|d2i|i2d|p2p]p2i|i2p]
   mode:d2d          intero disco su disco
                     richiede -srcdrv:, -dstdrv:
   mode:d2i          crea un'immagine dell'intero disco
                     richiede -srcdrv:, -dstvol:, -dstimg:
   mode:i2d          ripristina un'immagine sull'intero disco
                     richiede -srcvol:, -srcimg:, -dstdrv:
   mode:p2p          volume su volume
                     richiede -srcvol:, -dstvol:
   mode:p2i          crea un'immagine del volume
                     richiede -srcvol:, -dstvol:, -dstimg:
   mode:i2p          ripristina un'immagine sul volume
                     richiede -srcvol:, -srcimg:, -dstvol:

srcdrv:<numero>      sceglie il disco fisico Windows di origine
srcvol:<lettera>     sceglie il volume Windows (A-Z) di origine
srcimg:<nomefile>    sceglie l'immagine di origine per nome (richiede -srcvol:)
srcdir:<cartella>    sceglie la cartella dell'immagine di origine

dstdrv:<numero>      sceglie il disco fisico Windows di destinazione
dstvol:<lettera>     sceglie il volume Windows (A-Z) di destinazione
dstimg:<nomefile>    sceglie l'immagine di arrivo per nome (richiede -dstvol:)
dstdir:<cartella>    sceglie la cartella dell'immagine di destinazione

Parametri facoltativi (le maiuscole indicano il valore predefinito): 
---------------------------------------------------------------------
verify:[on|OFF]      esegue una verifica
smart:[ON|off]       crea una copia logica
freespace:[on|OFF]   copia lo spazio non partizionato
swapfiles:[on|OFF]   include/esclude pagefile.sys & hiberfil.sys
timestamp:[ON|off]   aggiunge data e ora al nome del file
compression:[on|OFF] crea un'immagine compressa
raw:[on|OFF]         crea un'immagine in formato RAW
defrag:[on|OFF]      deframmenta i dati del file system durante la copia
resizeinfo:[ON|off]  salva nell'immagine le informazioni di ridimensionamento
help                 mostra questa schermata di aiuto
)"},
    {"pt", R"(vortaly-cl [-parâmetro:opção]

Parâmetros obrigatórios:
------------------------
mode:[d2d|d2i|i2d|p2p]p2i|i2p]
   mode:d2d          disco inteiro para disco
                     requer -srcdrv:, -dstdrv:
   mode:d2i          cria imagem do disco inteiro
                     requer -srcdrv:, -dstvol:, -dstimg:
   mode:i2d          restaura imagem no disco inteiro
                     requer -srcvol:, -srcimg:, -dstdrv:
   mode:p2p          volume para volume
                     requer -srcvol:, -dstvol:
   mode:p2i          cria imagem do volume
                     requer -srcvol:, -dstvol:, -dstimg:
   mode:i2p          restaura imagem no volume
                     requer -srcvol:, -srcimg:, -dstvol:

srcdrv:<número>      seleciona o disco físico Windows de origem
srcvol:<letra>       seleciona o volume Windows (A-Z) de origem
srcimg:<arquivo>     seleciona a imagem de origem pelo nome (requer -srcvol:)
srcdir:<pasta>       seleciona a pasta da imagem de origem

dstdrv:<número>      seleciona o disco físico Windows de destino
dstvol:<letra>       seleciona o volume Windows (A-Z) de destino
dstimg:<arquivo>     seleciona a imagem de destino pelo nome (requer -dstvol:)
dstdir:<pasta>       seleciona a pasta da imagem de destino

Parâmetros opcionais (maiúsculas indicam o valor padrão): 
----------------------------------------------------------
verify:[on|OFF]      executa uma verificação
smart:[ON|off]       cria uma cópia lógica
freespace:[on|OFF]   copia o espaço não particionado
swapfiles:[on|OFF]   inclui/exclui pagefile.sys & hiberfil.sys
timestamp:[ON|off]   acrescenta data e hora ao nome do arquivo
compression:[on|OFF] cria uma imagem comprimida
raw:[on|OFF]         cria uma imagem em formato RAW
defrag:[on|OFF]      desfragmenta os dados do sistema de arquivos ao copiar
resizeinfo:[ON|off]  guarda na imagem as informações de redimensionamento
help                 mostra esta tela de ajuda
)"},
    {"pl", R"(vortaly-cl [-parametr:opcja]

Parametry wymagane:
-------------------
mode:[d2d|d2i|i2d|p2p]p2i|i2p]
   mode:d2d          caly dysk na dysk
                     wymaga -srcdrv:, -dstdrv:
   mode:d2i          tworzy obraz calego dysku
                     wymaga -srcdrv:, -dstvol:, -dstimg:
   mode:i2d          przywraca obraz na caly dysk
                     wymaga -srcvol:, -srcimg:, -dstdrv:
   mode:p2p          wolumin na wolumin
                     wymaga -srcvol:, -dstvol:
   mode:p2i          tworzy obraz woluminu
                     wymaga -srcvol:, -dstvol:, -dstimg:
   mode:i2p          przywraca obraz na wolumin
                     wymaga -srcvol:, -srcimg:, -dstvol:

srcdrv:<numer>       wybiera dysk fizyczny Windows jako zrodlo
srcvol:<litera>      wybiera wolumin Windows (A-Z) jako zrodlo
srcimg:<plik>        wybiera obraz zrodlowy wg nazwy pliku (wymaga -srcvol:)
srcdir:<katalog>     wybiera katalog obrazu zrodlowego

dstdrv:<numer>       wybiera dysk fizyczny Windows jako cel
dstvol:<litera>      wybiera wolumin Windows (A-Z) jako cel
dstimg:<plik>        wybiera obraz docelowy wg nazwy pliku (wymaga -dstvol:)
dstdir:<katalog>     wybiera katalog obrazu docelowego

Parametry opcjonalne (wielkie litery oznaczaja wartosc domyslna): 
------------------------------------------------------------------
verify:[on|OFF]      wykonuje weryfikacje
smart:[ON|off]       tworzy kopie logiczna
freespace:[on|OFF]   kopiuje obszar poza partycjami
swapfiles:[on|OFF]   dolacza/pomija pagefile.sys i hiberfil.sys
timestamp:[ON|off]   dopisuje date i godzine do nazwy pliku
compression:[on|OFF] tworzy obraz skompresowany
raw:[on|OFF]         tworzy obraz w formacie RAW
defrag:[on|OFF]      defragmentuje dane systemu plikow podczas kopiowania
resizeinfo:[ON|off]  zapisuje w obrazie dane o zmianie rozmiaru
help                 wyswietla te pomoc
)"},
    {"fr", R"(vortaly-cl [-paramètre:option]

Paramètres obligatoires :
-------------------------
mode:[d2d|d2i|i2d|p2p]p2i|i2p]
   mode:d2d          disque entier vers disque
                     nécessite -srcdrv:, -dstdrv:
   mode:d2i          crée une image du disque entier
                     nécessite -srcdrv:, -dstvol:, -dstimg:
   mode:i2d          restaure une image sur le disque entier
                     nécessite -srcvol:, -srcimg:, -dstdrv:
   mode:p2p          volume vers volume
                     nécessite -srcvol:, -dstvol:
   mode:p2i          crée une image du volume
                     nécessite -srcvol:, -dstvol:, -dstimg:
   mode:i2p          restaure une image sur le volume
                     nécessite -srcvol:, -srcimg:, -dstvol:

srcdrv:<numéro>      choisit le disque physique Windows source
srcvol:<lettre>      choisit le volume Windows (A-Z) source
srcimg:<fichier>     choisit l'image source par son nom (nécessite -srcvol:)
srcdir:<dossier>     choisit le dossier de l'image source

dstdrv:<numéro>      choisit le disque physique Windows cible
dstvol:<lettre>      choisit le volume Windows (A-Z) cible
dstimg:<fichier>     choisit l'image cible par son nom (nécessite -dstvol:)
dstdir:<dossier>     choisit le dossier de l'image cible

Paramètres facultatifs (les majuscules indiquent la valeur par défaut) : 
-------------------------------------------------------------------------
verify:[on|OFF]      effectue une vérification
smart:[ON|off]       crée une copie logique
freespace:[on|OFF]   copie l'espace non partitionné
swapfiles:[on|OFF]   inclut/exclut pagefile.sys & hiberfil.sys
timestamp:[ON|off]   ajoute la date et l'heure au nom du fichier
compression:[on|OFF] crée une image compressée
raw:[on|OFF]         crée une image au format RAW
defrag:[on|OFF]      défragmente le système de fichiers pendant la copie
resizeinfo:[ON|off]  enregistre dans l'image les infos de redimensionnement
help                 affiche cet écran d'aide
)"},
};

}  // namespace

// Searches the table from the top and converts only the text it has chosen, anew on each call.
// With "de" the first row fails and the second is returned; a code that matches no row, or a null
// one, gets the English text, so the caller has a usage text to print in either case.
Ref<String> usageText(const Ref<String>& code) {
  // The row type has no name, hence auto. The test of code comes before the call to equals, so a
  // null reference is not followed; the loop then runs through without a match.
  for (const auto& u : kUsage)
    if (code && code->equals(u.code)) return String::create(latin1FromUtf8(u.text));
  // Reached when no row matched. This text goes through the same conversion as the others, so the
  // result is in Latin-1 whichever row it came from.
  return String::create(latin1FromUtf8(kUsage[0].text));
}

}  // namespace Orvane14
