# Wysyłanie e-mail/SMS: komunikaty dziennika o nieudanych wysyłkach.
57488	Błąd wysyłania e-mail/SMS
57489	Błąd wysyłania e-mail/SMS: %s
57490	Błąd wysyłania e-mail/SMS: %s (program zatrzymany)
# Przyczyny nieudanej wysyłki, po kodzie wyniku (57700 + przyczyna).
57701	nie znaleziono nazwy serwera
57702	brak połączenia z serwerem
57703	błąd TLS: certyfikat niezaufany
57704	błąd TLS: certyfikat wystawiony dla innego serwera
57705	błąd TLS
57706	błąd TLS: serwer nie oferuje STARTTLS
57707	logowanie odrzucone
57708	nadawca odrzucony
57709	odbiorca odrzucony
57710	wiadomość odrzucona
57711	serwer zamknął połączenie
57712	nieoczekiwana odpowiedź
57713	przekroczony czas
57714	ustawienia poczty zawierają znak końca wiersza
# Wiersze dziennika systemowego i wiadomości testowe.
57721	odpowiedź serwera: "%s"
# Przycisk "Wyślij wiadomość testową" okna zdarzeń i akcji.
57722	Wyślij wiadomość &testową
57723	Serwer przyjął wiadomość testową: %s
57724	Wiadomość testowa nie została wysłana: %s
57725	Najpierw zastosuj zmiany: wiadomość testowa jest wysyłana z zastosowanymi ustawieniami.
57726	Wiadomość tego zdarzenia nie ma odbiorcy, serwera SMTP lub nadawcy.
57727	utracono połączenie z usługą
