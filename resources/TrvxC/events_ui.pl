# Okna zdarzeń i akcji: ostrzeżenie, zdarzenia i akcje z ich ustawieniami, harmonogram,
# przeglądarka dziennika zdarzeń. Identyfikatory poniżej 32768 to tytuły i etykiety okien
# dialogowych pod ich identyfikatorami zasobów; <zasób><nn> to etykieta bez identyfikatora.
1	Zastosuj
2	Anuluj
# Okno ostrzeżenia.
154	Tarvex Client 3.0 - Ostrzeżenie
15401	Zamknij
15402	Nie pokazuj ponownie
# Zdarzenia i akcje.
147	Zdarzenia i akcje
14701	&Urządzenie UPS:
14702	&Zdarzenie:
1045	Zapisz w &dzienniku zdarzeń
1046	Wyświetl &ostrzeżenie
1048	U&ruchom ...
1050	Wyślij &e-mail / SMS
1052	Zamknij &system operacyjny
1047	Ustawienia
1049	Ustawienia
1051	Ustawienia
1053	Ustawienia
1054	Ustaw akcje do&myślne dla wszystkich zdarzeń
57440	Ustawienia dla wszystkich urządzeń UPS
148	Wyświetl ostrzeżenie
1055	&Treść ostrzeżenia:
14801	&Pierwsze ostrzeżenie po:
14802	s
1058	&Kolejne ostrzeżenie co:
149	Uruchom ...
1061	&Uruchom:
14901	&Opóźnienie:
1064	&Przeglądaj
57358	Wprowadź nazwę pliku.
57363	Wybierz plik do uruchomienia
150	Wyślij e-mail / SMS
15001	O&późnienie:
1067	&Do:
1068	&SMTP:
1069	&Od:
1070	&Temat:
1071	T&reść:
57359	To pole nie może zawierać znaków narodowych.
57360	To pole nie może być puste.
151	Zamknięcie systemu operacyjnego
1072	&Zamknięcie systemu operacyjnego za:
15101	min
1075	&Normalne
1076	&Wymuszone (aplikacje utracą wszystkie niezapisane dane)
1078	Wyłącz zasilacz UPS po za&mknięciu systemu
1077	Uruchom zasilacz UPS &automatycznie po powrocie zasilania
# Przeglądanie i czyszczenie dziennika zdarzeń.
152	Dziennik zdarzeń
15201	&Zakres:
15202	Zamknij
1080	&Odśwież
153	Czyszczenie dziennika zdarzeń
15301	&Zakres:
15302	Wyczyść
57355	Czy na pewno wyczyścić ten zakres?
57474	Wszystkie urządzenia UPS
# Harmonogram.
159	Harmonogram
15901	&Zaplanowane zadania (tylko dla lokalnego UPS):
1087	&Dodaj
1088	&Usuń
160	Dodaj nowe zadanie
1089	&Data:
1090	&Godzina:
16001	Powtarzanie
1091	&jednorazowo
1092	&codziennie
1093	co &tydzień
16002	Akcja
1095	&Wyłącz zasilacz UPS
1096	Wyłącz zasilacz UPS i &uruchom ponownie
1094	&po czasie (gg:mm):
57620	To pole nie może zawierać znaków sterujących (końców wierszy, znaków escape).
